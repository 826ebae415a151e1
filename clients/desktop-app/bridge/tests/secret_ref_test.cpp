/*
 * These tests cover how a `path:ENV_KEY` secret reference is resolved from a starting folder
 * against a key file under the repository root, along with `find_repo_root` and `trim_unicode`.
 * Each test gets a fresh temporary tree whose "repo" folder holds a key file and a nested folder
 * where resolution starts. The cases cover the accepted spellings of a reference, the refused
 * schemes and forms, missing or empty keys, malformed key files, and paths or links leaving the
 * root. They also cover the file size and type limit and how the root is recognised from its
 * marker files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "clients/desktop-app/bridge/secret_ref.hpp"

namespace velmara::bridge {
namespace {

namespace fs = std::filesystem;

class SecretRef : public ::testing::Test {
protected:
    void SetUp() override {
        // The path includes the process id and test name so that tests never share files. Any
        // leftovers are removed first.
        base_ = fs::path(::testing::TempDir()) / ("secret-ref-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        root_ = base_ / "repo";
        fs::create_directories(root_ / "infra" / ".dev-keys");
        // The key file covers a comment, a blank line, a padded value, double and single quotes,
        // an empty value, a value of only spaces, empty quotes, and one key given twice with
        // different values.
        write(root_ / "infra/.dev-keys/line.env",
              "# line keys\n\nSIP_PASSWORD=  hunter2  \nQUOTED=\"q-value\"\nSINGLE='s-value'\nEMPTY=\nBLANK=   \n"
              "ONLY_QUOTES=\"\"\nSIP_PASSWORD_2=first\nSIP_PASSWORD_2=second\n");
        fs::create_directories(root_ / "deep" / "folder");
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // Resolution always starts in repo/deep/folder. Because "infra/..." still resolves from there,
    // relative paths are taken from the repository root rather than the starting folder.
    TextResult<std::string> resolve(std::string_view reference) { return resolve_secret_ref(reference, root_ / "deep/folder"); }

    fs::path base_;
    fs::path root_;
};

TEST_F(SecretRef, ResolvesKeysFromTheRepositoryKeyFile) {
    struct Case {
        std::string reference, secret;
    };
    std::vector<Case> cases = {
        {"infra/.dev-keys/line.env:SIP_PASSWORD", "hunter2"},
        {"  infra/.dev-keys/line.env :  SIP_PASSWORD \t", "hunter2"},
        {"file://infra/.dev-keys/line.env:SIP_PASSWORD", "hunter2"},
        {"infra/.dev-keys/line.env:QUOTED", "q-value"},
        {"infra/.dev-keys/line.env:SINGLE", "s-value"},
        {"infra/.dev-keys/line.env:SIP_PASSWORD_2", "second"},
        {"./infra/.dev-keys/line.env:SIP_PASSWORD", "hunter2"},
    };
    for (const auto& c : cases) {
        auto secret = resolve(c.reference);
        ASSERT_TRUE(secret.ok()) << c.reference << ": " << secret.error();
        EXPECT_EQ(secret.value(), c.secret) << c.reference;
    }
}

TEST_F(SecretRef, RefusesMalformedReferencesAndSchemes) {
    struct Case {
        std::string reference, error;
    };
    std::vector<Case> cases = {
        {"", "secret_ref is required"},
        {" \t\u00a0", "secret_ref is required"},
        {"op://vault/item/field", "unsupported secret scheme (deferred): op://"},
        {"keychain://velmara/line", "unsupported secret scheme (deferred): keychain://"},
        {"vault://x:KEY", "unsupported secret scheme (deferred): vault://"},
        {"file://s3://bucket:KEY", "unsupported secret scheme (deferred): s3://"},
        {"infra/.dev-keys/line.env", "secret_ref must use path:ENV_KEY form"},
        {":KEY", "secret_ref must include both path and ENV key"},
        {"infra/.dev-keys/line.env:  ", "secret_ref must include both path and ENV key"},
    };
    for (const auto& c : cases) {
        auto secret = resolve(c.reference);
        ASSERT_FALSE(secret.ok()) << c.reference;
        EXPECT_EQ(secret.error(), c.error) << c.reference;
    }
    // Schemes are refused even where no repository root exists.
    auto outside = resolve_secret_ref("op://x", base_);
    EXPECT_EQ(outside.error(), "unsupported secret scheme (deferred): op://");
    EXPECT_EQ(resolve_secret_ref("a.env:KEY", base_).error(),
              "could not find Velmara repo root for secret_ref resolution");
}

// NOPE is absent, while the other three keys are present but empty once trimmed or unquoted. All
// four give the same not-found text, which names the key and the file and never contains a value
// from the file.
TEST_F(SecretRef, MissingOrEmptyKeysNameTheFileNotTheSecret) {
    const std::string file = (root_ / "infra/.dev-keys/line.env").string();
    for (std::string key : {"NOPE", "EMPTY", "BLANK", "ONLY_QUOTES"}) {
        auto secret = resolve("infra/.dev-keys/line.env:" + key);
        ASSERT_FALSE(secret.ok());
        EXPECT_EQ(secret.error(), "secret_ref key " + key + " not found in " + file);
        EXPECT_EQ(secret.error().find("hunter2"), std::string::npos);
    }
}

TEST_F(SecretRef, BadKeyFileLineGivesItsNumber) {
    write(root_ / "bad.env", "A=1\n# fine\nthis is not a setting\n");
    auto secret = resolve("bad.env:A");
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(secret.error(), "core actor error: invalid SIP config line 3: expected KEY=value");
}

TEST_F(SecretRef, OnlyFilesInsideTheRepositoryAreRead) {
    write(base_ / "outside.env", "SIP_PASSWORD=stolen\n");
    fs::create_symlink(base_ / "outside.env", root_ / "link.env");
    fs::create_directory_symlink(base_, root_ / "escape");
    fs::create_symlink(root_ / "infra/.dev-keys/line.env", root_ / "inside-link.env");
    const std::string outside_text = "secret_ref path must stay inside the repository root";
    for (std::string reference : {(base_ / "outside.env").string() + ":SIP_PASSWORD", std::string("../outside.env:SIP_PASSWORD"),
                                  std::string("infra/../../outside.env:SIP_PASSWORD"), std::string("link.env:SIP_PASSWORD"),
                                  std::string("escape/outside.env:SIP_PASSWORD"),
                                  "file://" + (base_ / "outside.env").string() + ":SIP_PASSWORD"}) {
        auto secret = resolve(reference);
        ASSERT_FALSE(secret.ok()) << reference;
        EXPECT_EQ(secret.error(), outside_text) << reference;
    }
    // A link that stays inside is followed.
    EXPECT_EQ(resolve("inside-link.env:SIP_PASSWORD").value(), "hunter2");
}

TEST_F(SecretRef, OnlySmallRegularFilesAreRead) {
    // The file holds 15 bytes of setting plus 65536 filler bytes, which is over the limit.
    std::string big = "SIP_PASSWORD=x\n" + std::string(max_secret_file_bytes, '#');
    write(root_ / "big.env", big);
    // A FIFO and a folder are refused with the same message as an oversized file. A missing file
    // instead gives a read failure followed by the system's text.
    ASSERT_EQ(::mkfifo((root_ / "pipe.env").c_str(), 0600), 0);
    const std::string tail = " must be a regular file of at most 65536 bytes";
    EXPECT_EQ(resolve("big.env:SIP_PASSWORD").error(), "secret_ref file " + (root_ / "big.env").string() + tail);
    EXPECT_EQ(resolve("pipe.env:SIP_PASSWORD").error(), "secret_ref file " + (root_ / "pipe.env").string() + tail);
    EXPECT_EQ(resolve("infra:SIP_PASSWORD").error(), "secret_ref file " + (root_ / "infra").string() + tail);
    auto missing = resolve("missing.env:SIP_PASSWORD");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().starts_with("failed to read secret_ref file " + (root_ / "missing.env").string() + ": "))
        << missing.error();
    // Exactly 64 KiB is still accepted.
    write(root_ / "edge.env", "K=v\n" + std::string(max_secret_file_bytes - 4, '#'));
    EXPECT_EQ(resolve("edge.env:K").value(), "v");
}

// compose/infra/docker-compose.yml marks compose as a root. The search climbs from a folder or
// from a file's folder, and it finds nothing starting from `base_`.
TEST_F(SecretRef, RepositoryRootByItsMarkers) {
    fs::create_directories(base_ / "compose" / "infra");
    write(base_ / "compose/infra/docker-compose.yml", "services: {}\n");
    fs::create_directories(base_ / "compose/a/b");
    write(base_ / "compose/a/b/file.txt", "x");
    EXPECT_EQ(find_repo_root(base_ / "compose/a/b"), base_ / "compose");
    EXPECT_EQ(find_repo_root(base_ / "compose/a/b/file.txt"), base_ / "compose");
    EXPECT_EQ(find_repo_root(root_ / "deep/folder"), root_);
    EXPECT_EQ(find_repo_root(base_), std::nullopt);
}

// White space is stripped from both ends, including ASCII spaces, a no-break space, wide spaces
// and a line separator, while the inner space is kept. A two-byte UTF-8 letter is left intact, and
// an invalid byte 0xff is kept while the spaces around it go.
TEST(TrimUnicode, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_unicode(" \t\u00a0\u2003a b\u3000\n"), "a b");
    EXPECT_EQ(trim_unicode("\u2028"), "");
    EXPECT_EQ(trim_unicode("\xc3\xa9"), "\xc3\xa9");
    EXPECT_EQ(trim_unicode(" \xff "), "\xff");
}

}  // namespace
}  // namespace velmara::bridge
