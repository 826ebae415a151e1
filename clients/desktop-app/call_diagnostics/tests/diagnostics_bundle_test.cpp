/*
 * Tests saving a call-diagnostics body to disk and decoding its Base64 text. It checks where the
 * folder and files land and with what permissions, and that a body failing its checks or a write
 * failing midway leaves nothing behind. It also checks that a symbolic link at the target is
 * refused, and that the Base64 text's length is bounded before decoding. Each test builds bodies
 * with body_of and works inside its own scratch directory.
 */
#include "clients/desktop-app/call_diagnostics/diagnostics_bundle.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmara::call_diagnostics {
namespace {

namespace fs = std::filesystem;

// Frames a body the way the reader expects it: the header's byte length as four big-endian bytes,
// then the header, then the payload. A 90-byte header starts 00 00 00 5A.
std::string body_of(const std::string& header, const std::string& payload) {
    const auto m = static_cast<std::uint32_t>(header.size());
    std::string body = {static_cast<char>(m >> 24), static_cast<char>(m >> 16), static_cast<char>(m >> 8),
                        static_cast<char>(m)};
    return body + header + payload;
}

class DiagnosticsBundle : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep concurrent runs apart. Leftovers of an earlier run are
        // removed, so each test starts with base_ absent.
        base_ = fs::path(::testing::TempDir()) / ("diagnostics-" + std::string(test->name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(base_);
    }
    void TearDown() override { fs::remove_all(base_); }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static unsigned mode(const fs::path& path) {
        // lstat reports a symbolic link itself rather than its target. If the call fails, info
        // stays zeroed and the mode reads 0, which fails every mode check.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        // 07777 keeps the permission bits together with setuid, setgid and sticky, so a stray one
        // of those also fails the comparison.
        return info.st_mode & 07777;
    }

    fs::path base_;
};

TEST_F(DiagnosticsBundle, WritesAPrivateFolderOfPrivateFilesUnderMissingParents) {
    const auto base = base_ / "data" / "com.velmara.desktop" / "call-diagnostics";
    // The payload abc{} is cut by the header's sizes in order: a.wav takes 3 bytes and stats.json
    // the remaining 2. Every parent the call had to create must come out 0700, not only the call
    // folder.
    const auto saved = write_diagnostics_bundle(
        base.string(), body_of(R"({"folder":"call-1","files":[{"name":"a.wav","size":3},{"name":"stats.json","size":2}]})",
                               "abc{}"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), (base / "call-1").string());
    EXPECT_EQ(read(base / "call-1" / "a.wav"), "abc");
    EXPECT_EQ(read(base / "call-1" / "stats.json"), "{}");
    for (const auto& folder : {base_ / "data", base_ / "data" / "com.velmara.desktop", base, base / "call-1"})
        EXPECT_EQ(mode(folder), 0700u) << folder;
    EXPECT_EQ(mode(base / "call-1" / "a.wav"), 0600u);
}

TEST_F(DiagnosticsBundle, NothingOnDiskIsTouchedWhenTheBodyFailsItsChecks) {
    // The header claims 3 bytes but the payload holds 2. The body is refused before any directory
    // is made, so even base_ stays absent.
    const auto saved = write_diagnostics_bundle(
        base_.string(), body_of(R"({"folder":"call-1","files":[{"name":"a","size":3}]})", "ab"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "diagnostics file sizes do not match payload");
    EXPECT_FALSE(fs::exists(base_));
}

TEST_F(DiagnosticsBundle, ASymbolicLinkInTheTargetsPlaceIsNeverFollowed) {
    const auto outside = base_ / "outside";
    fs::create_directories(outside);
    fs::create_directories(base_ / "cd");
    // The link takes the call folder's own name. The save must fail with the system's text for an
    // existing entry and write nothing into the link's target.
    fs::create_directory_symlink(outside, base_ / "cd" / "call-1");
    const auto saved = write_diagnostics_bundle((base_ / "cd").string(),
                                                body_of(R"({"folder":"call-1","files":[{"name":"a","size":1}]})", "x"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "File exists");
    EXPECT_TRUE(fs::is_empty(outside));
}

// A write the system refuses half-way (a file-size limit here; a full disk behaves alike).
TEST_F(DiagnosticsBundle, ASaveThatFailsWhileWritingLeavesNothingAndTheSameNameCanBeSavedAgain) {
    const auto body = body_of(R"({"folder":"call-1","files":[{"name":"a","size":3},{"name":"b","size":10}]})",
                              "abc0123456789");
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // RLIMIT_FSIZE caps each file at 5 bytes, so a (3 bytes) fits and b (10 bytes) does not.
    // SIGXFSZ is ignored so that the oversized write fails with an error instead of ending the
    // process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 5;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = write_diagnostics_bundle(base_.string(), body);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);

    // The limit and the handler are restored before any assertion, so a failing ASSERT cannot
    // return with them still in place.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "File too large");
    // The folder and the a already written are both removed, and a second save under the same name
    // then succeeds.
    EXPECT_TRUE(fs::is_empty(base_));
    const auto again = write_diagnostics_bundle(base_.string(), body);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(read(base_ / "call-1" / "b"), "0123456789");
}

TEST_F(DiagnosticsBundle, TheBase64BodyIsBoundedBeforeItIsDecoded) {
    // Decodes the text in place and returns the bytes on success, or the error text prefixed with
    // error.
    const auto decoded = [](std::string text) {
        const auto status = decode_diagnostics_body(text);
        return status.ok() ? text : "error: " + status.error();
    };
    EXPECT_EQ(decoded("AAAAAQ=="), std::string("\0\0\0\x01", 4));
    EXPECT_EQ(decoded("AAAA*A=="), "error: expected a binary diagnostics body");
    // Five characters do not make whole four-character groups.
    EXPECT_EQ(decoded("AAAAA"), "error: expected a binary diagnostics body");
    // The largest body's text passes the length check; one group more does not, and is never
    // read (it would not be Base64).
    std::string largest(37748736, 'A');
    // Base64 gives 3 bytes for every 4 characters: 37748736 / 4 * 3 = 28311552.
    EXPECT_EQ(decoded(largest).size(), 28311552u);
    EXPECT_EQ(decoded(largest + "AAAA"), "error: invalid diagnostics bundle");
    // This text's length is not a multiple of four, yet the size bound's error wins over the
    // format error, so the length is checked first.
    EXPECT_EQ(decoded(largest + "***"), "error: invalid diagnostics bundle");
}

}  // namespace
}  // namespace velmara::call_diagnostics
