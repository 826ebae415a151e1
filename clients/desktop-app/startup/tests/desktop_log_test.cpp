/*
 * Tests the desktop log: where the log folder goes, the file sink that start_logging opens and
 * stop_logging closes, and the standard-error fallback. It also covers appending to an existing
 * file, size-based rotation, the filter variable replacing the default, and the gap record written
 * after lines are lost. Finally it checks the pure text helpers log_gap_text and format_log_line.
 * The LogFolder fixture gives each test a fresh folder from mkdtemp and in TearDown stops logging
 * before removing it, so a test that fails midway still releases the file.
 */
#include "clients/desktop-app/startup/desktop_log.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <regex>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmara::desktop {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Only the permission and special bits are kept, so results compare directly with octal modes
    // like 0600.
    return info.st_mode & 07777;
}

struct LogFolder : ::testing::Test {
    fs::path root;
    void SetUp() override {
        char pattern[] = "/tmp/velmara-log-test-XXXXXX";
        root = ::mkdtemp(pattern);
    }
    void TearDown() override {
        stop_logging();
        fs::remove_all(root);
    }
};

// The third field of the environment triple is the filter variable, and null means the default
// filter applies.
TEST(LogFolderPlace, FollowsXdgStateHomeAndIgnoresEmptyOrRelativeValues) {
    struct Case {
        const char* state;
        const char* home;
        std::optional<std::string> folder;
    } cases[] = {
        {"/var/state", "/home/u", "/var/state/Velmara/logs"},
        {"/var/state/", "/home/u", "/var/state/Velmara/logs"},
        {nullptr, "/home/u", "/home/u/.local/state/Velmara/logs"},
        {"", "/home/u", "/home/u/.local/state/Velmara/logs"},
        {"relative/state", "/home/u/", "/home/u/.local/state/Velmara/logs"},
        {nullptr, nullptr, std::nullopt},
        {"", "relative", std::nullopt},
        {"/", nullptr, "/Velmara/logs"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_folder({c.state, c.home, nullptr}), c.folder) << (c.state ? c.state : "(unset)");
}

// The start line names $XDG_STATE_HOME literally instead of the expanded path, and a HOME that
// does not exist is never used because the state value is absolute.
TEST_F(LogFolder, WritesToAPrivateFileInAPrivateFolderWithTheStartLine) {
    const auto state = (root / "state").string();
    auto started = start_logging({state.c_str(), "/nonexistent", nullptr});
    ASSERT_EQ(started.sink, LogSinkKind::file);
    const fs::path file = root / "state/Velmara/logs/desktop.log";
    EXPECT_EQ(started.file_path, file.string());
    log::info("velmara_core::transport", "connection opened", {{"conn_id", "7"}});
    log::debug("desktop_app_lib::alerts", "alert shown");
    // A debug record for "other" is dropped because the default filter gives untargeted names only
    // info.
    log::debug("other", "not written");
    stop_logging();

    EXPECT_EQ(mode_of(file), 0600u);
    // Both the logs folder and its parent are created private.
    EXPECT_EQ(mode_of(root / "state/Velmara/logs"), 0700u);
    EXPECT_EQ(mode_of(root / "state/Velmara"), 0700u);
    const auto text = read_file(file);
    EXPECT_NE(text.find(" INFO desktop_app_lib: Velmara desktop shell starting \xE2\x80\x94 logging to "
                        "$XDG_STATE_HOME/Velmara/logs\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" INFO velmara_core::transport: connection opened conn_id=7\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG desktop_app_lib::alerts: alert shown\n"), std::string::npos);
    EXPECT_EQ(text.find("not written"), std::string::npos);
    // Colour is off for the file, so no escape byte appears.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);  // no colour codes in the file
}

TEST_F(LogFolder, AppendsToAnExistingFileAndClosesItToOthers) {
    fs::create_directories(root / "Velmara/logs");
    const fs::path file = root / "Velmara/logs/desktop.log";
    std::ofstream(file) << "earlier line\n";
    // A readable existing file is narrowed to 0600, while its earlier content stays at the start.
    fs::permissions(file, fs::perms(0644));
    start_logging({root.c_str(), nullptr, nullptr});
    stop_logging();
    const auto text = read_file(file);
    // rfind with position 0 can only match at offset 0, so this checks that the file starts with
    // the earlier line.
    EXPECT_EQ(text.rfind("earlier line\n", 0), 0u);
    EXPECT_NE(text.find("Velmara desktop shell starting"), std::string::npos);
    EXPECT_EQ(mode_of(file), 0600u);
}

TEST_F(LogFolder, RotatesTheFileBySizeKeepingAFewPrivateOnes) {
    const fs::path logs = root / "Velmara/logs";
    fs::create_directories(logs);
    // A 900-byte line from an earlier run leaves little room, so rotation starts almost at once.
    std::ofstream(logs / "desktop.log") << std::string(900, 'e') << "\n";  // from an earlier run
    // Judged by the checks below, the first field caps each file's size (1000 bytes) and the
    // second keeps three rotated files.
    start_logging({root.c_str(), nullptr, nullptr}, LogRotation{1000, 3});
    for (int i = 0; i < 80; ++i) log::warn("velmara_core::transport", "line", {{"n", std::to_string(i)}});
    stop_logging();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(logs)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"desktop.log", "desktop.log.1", "desktop.log.2", "desktop.log.3"}));
    for (const auto& name : names) {
        EXPECT_EQ(mode_of(logs / name), 0600u) << name;
        EXPECT_LE(fs::file_size(logs / name), 1000u) << name;
    }
    EXPECT_EQ(mode_of(logs), 0700u);
    // The newest lines in desktop.log, the ones before them in .1 to .3; the oldest are gone.
    const auto newest = read_file(logs / "desktop.log");
    const auto before = read_file(logs / "desktop.log.1");
    EXPECT_NE(newest.find("line n=79\n"), std::string::npos) << newest;
    EXPECT_EQ(before.find("line n=79"), std::string::npos);
    // last_of reads the final n= value in a file and first_of the first, so consecutive numbers
    // across .1 and the current file show that no line went missing between them.
    const auto last_of = [](const std::string& text) { return std::stoi(text.substr(text.rfind("n=") + 2)); };
    const auto first_of = [](const std::string& text) { return std::stoi(text.substr(text.find("n=") + 2)); };
    EXPECT_EQ(last_of(before) + 1, first_of(newest));
    // After 80 rotated lines, the old 900-byte content has been pushed past .3 and deleted.
    EXPECT_EQ(read_file(logs / "desktop.log.3").find(std::string(900, 'e')), std::string::npos);
}

TEST_F(LogFolder, TheFilterVariableReplacesTheDefault) {
    start_logging({root.c_str(), nullptr, "warn"});
    log::info("desktop_app_lib", "info line");
    log::warn("desktop_app_lib", "warn line");
    stop_logging();
    const auto text = read_file(root / "Velmara/logs/desktop.log");
    // The "warn" filter also suppresses the INFO start line.
    EXPECT_EQ(text.find("Velmara desktop shell starting"), std::string::npos);
    EXPECT_EQ(text.find("info line"), std::string::npos);
    EXPECT_NE(text.find(" WARN desktop_app_lib: warn line"), std::string::npos);
}

TEST_F(LogFolder, FallsBackToStandardErrorWhenTheFolderCannotBeMade) {
    // A plain file where the state folder should be makes folder creation fail.
    std::ofstream(root / "blocker") << "a file where a folder should be";
    const auto state = (root / "blocker").string();
    testing::internal::CaptureStderr();
    auto started = start_logging({state.c_str(), nullptr, nullptr});
    stop_logging();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started.sink, LogSinkKind::standard_error);
    EXPECT_NE(err.find("desktop_app_lib: Velmara desktop shell starting \xE2\x80\x94 registration logging to stderr"),
              std::string::npos)
        << err;

    testing::internal::CaptureStderr();
    // With no state value and no HOME there is no folder to try at all, so logging goes straight
    // to standard error.
    started = start_logging({nullptr, nullptr, nullptr});
    stop_logging();
    EXPECT_EQ(started.sink, LogSinkKind::standard_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("registration logging to stderr"), std::string::npos);
}

TEST_F(LogFolder, MarksTheLinesItCouldNotKeepOnceItWritesAgain) {
    start_logging({root.c_str(), nullptr, nullptr});
    const fs::path file = root / "Velmara/logs/desktop.log";
    log::info("desktop_app_lib", "before");
    // The file may grow only a little: the next line goes in only in part, the two after it not
    // at all (the process's file size limit refuses them as a full disk would).
    struct rlimit wide {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &wide), 0);
    // Ignoring SIGXFSZ makes writes past the limit fail with an error instead of killing the
    // process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit tight = wide;
    // The limit is the current size plus 10 bytes, so the next line fits only its first 10 bytes.
    tight.rlim_cur = fs::file_size(file) + 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    for (int i = 0; i < 3; ++i) log::info("desktop_app_lib", "lost line");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &wide), 0);
    std::signal(SIGXFSZ, previous);
    log::info("desktop_app_lib", "after");
    stop_logging();

    const std::string text = read_file(file);
    EXPECT_EQ(text.find("lost line"), std::string::npos) << text;
    // The expected text is the 10 partial bytes closed by a newline, then one WARN gap record
    // counting all three lost lines (the partial one included), then "after"; EFBIG is not a
    // disk-full error, so the record says "not written".
    const std::regex gap(
        " INFO desktop_app_lib: before\n.{10}\n[-0-9T:.]+Z  WARN desktop_app_lib: log lines dropped: 3, not written "
        "from [-0-9T:]+Z to [-0-9T:]+Z\n[-0-9T:.]+Z  INFO desktop_app_lib: after\n$");
    EXPECT_TRUE(std::regex_search(text, gap)) << text;
}

TEST(LogLine, TheGapMarkSaysWhenTheDiskWasFull) {
    // Builds a time point a given number of seconds after the epoch, so the expected timestamps
    // are exact.
    const auto at = [](int seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
    EXPECT_EQ(log_gap_text(12, ENOSPC, at(1'800'000'000), at(1'800'000'042)),
              "log lines dropped: 12, disk full from 2027-01-15T08:00:00Z to 2027-01-15T08:00:42Z");
    // EDQUOT is reported as disk full like ENOSPC, while any other errno such as EIO gives "not
    // written".
    EXPECT_EQ(log_gap_text(1, EDQUOT, at(0), at(1)),
              "log lines dropped: 1, disk full from 1970-01-01T00:00:00Z to 1970-01-01T00:00:01Z");
    EXPECT_EQ(log_gap_text(2, EIO, at(0), at(1)),
              "log lines dropped: 2, not written from 1970-01-01T00:00:00Z to 1970-01-01T00:00:01Z");
}

TEST(LogLine, HasTimestampLevelTargetMessageAndFieldsOnOneLine) {
    using namespace std::chrono;
    const auto when = system_clock::time_point(seconds(1700000000) + microseconds(123456));
    // The message holds a newline and a field holds a tab and byte 0x01, so the test can check
    // that control characters are escaped.
    log::Record record{log::Level::warn, "desktop_app_lib", "could not\nset", {{"error", "a\tb\x01"}, {"via", "tray"}}};
    // The timestamp keeps microseconds to six digits in UTC, the level is padded to five
    // characters, and control characters become \n, \t and \x01 escapes, so a record stays on one
    // line.
    EXPECT_EQ(format_log_line(record, when, false),
              "2023-11-14T22:13:20.123456Z  WARN desktop_app_lib: could not\\nset error=a\\tb\\x01 via=tray");
    // The timestamp takes 27 characters and a space, so offset 28 starts the level, which the
    // colour code wraps together with its padding.
    EXPECT_EQ(format_log_line(record, when, true).substr(28, 15), "\x1b[33m WARN\x1b[0m ");
}

}  // namespace
}  // namespace velmara::desktop
