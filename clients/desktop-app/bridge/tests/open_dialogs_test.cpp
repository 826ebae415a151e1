#include "clients/desktop-app/bridge/open_dialogs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velmara::bridge {
namespace {

namespace fs = std::filesystem;

sip::DialogRecord record(std::string call_id, std::uint32_t cseq = 2) {
    return sip::DialogRecord{std::move(call_id), "<sip:1001@example.com>", "<sip:2002@example.com>",
                             "sip:2002@198.51.100.7:5062;transport=ws", "velmara-a", "far-b",
                             {"<sip:proxy.example.com;lr>"}, cseq};
}

TEST(OpenDialogs, ACallOpenWhileItIsConnectedGoesWithItsByeAndStaysOwedWithout) {
    const std::string run = "run-1";
    std::vector<OpenDialog> dialogs = apply_dialog_change({}, record("c1"), DialogChange::open, run);
    dialogs = apply_dialog_change(dialogs, record("c1", 3), DialogChange::open, run);  // a re-INVITE
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].record.local_cseq, 3u);
    EXPECT_TRUE(owed_dialogs(dialogs, run).empty());  // our own live call owes nothing yet
    // Another run (after a kill) owes it.
    EXPECT_EQ(owed_dialogs(dialogs, "run-2"), dialogs);

    EXPECT_TRUE(apply_dialog_change(dialogs, record("c1"), DialogChange::closed, run).empty());
    const auto owed = apply_dialog_change(dialogs, record("c1", 3), DialogChange::owed, run);
    EXPECT_EQ(owed_dialogs(owed, run), (std::vector<OpenDialog>{{record("c1", 3), run, true}}));
}

TEST(OpenDialogs, AreKeptInAPrivateFileThatGoesWhenNoneIsLeft) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("open-dialogs-" + std::to_string(::getpid())) / "data";
    fs::remove_all(folder.parent_path());
    const std::string path = open_dialogs_path(folder.string());
    EXPECT_TRUE(read_open_dialogs(path).empty());
    const std::vector<OpenDialog> dialogs{{record("c1"), "run-1", false}, {record("c2"), "run-1", true}};
    ASSERT_TRUE(write_open_dialogs(path, dialogs));
    EXPECT_EQ(read_open_dialogs(path), dialogs);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ASSERT_TRUE(write_open_dialogs(path, {}));
    EXPECT_FALSE(fs::exists(path));
    std::ofstream(path) << "{not json";
    EXPECT_TRUE(read_open_dialogs(path).empty());
    fs::remove_all(folder.parent_path());
}

TEST(OpenDialogs, AFileReadsItsGoodDialogsAndPassesOverTheRest) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("open-dialogs-items-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const std::string path = open_dialogs_path(folder.string());
    ASSERT_TRUE(write_open_dialogs(path, {{record("c1", 7), "run-1", true}}));
    std::string good;
    std::getline(std::ifstream(path), good);
    good = good.substr(1, good.size() - 2);  // the one item of the list
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string item = good;
        item.replace(item.find(from), from.size(), to);
        return item;
    };
    std::ofstream(path) << "[" << good << ",[1,2],7,null,"
                        << with("\"localCseq\":7", "\"localCseq\":-1") << ","
                        << with("\"localCseq\":7", "\"localCseq\":7.5") << ","
                        << with("\"owed\":true", "\"owed\":1") << ","
                        << with("\"callId\":\"c1\",", "") << ","
                        << with("\"callId\":\"c1\"", "\"callId\":\"c2\",\"later\":{\"x\":[]}") << "]";
    EXPECT_EQ(read_open_dialogs(path),
              (std::vector<OpenDialog>{{record("c1", 7), "run-1", true}, {record("c2", 7), "run-1", true}}));
    for (const char* damaged : {"", "{}", "[", "\xEF\xBB", "[{\"callId\":\"c\xC3\"}]x"}) {
        std::ofstream(path) << damaged;
        EXPECT_TRUE(read_open_dialogs(path).empty()) << damaged;
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace velmara::bridge
