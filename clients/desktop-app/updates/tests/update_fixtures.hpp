#pragma once
// What the update tests share: temporary folders, files, Base64, key pairs and signatures made by
// Debian's minisign tool, and archives written with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velmara::updates::testing {

namespace fs = std::filesystem;

inline const fs::path fixture_folder = fs::path(VELMARA_SOURCE_DIR) / "clients/desktop-app/updates/tests/data";

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
    fs::permissions(path, mode);
}

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// A folder of its own under the test's temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "velmara-updates-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        // Read-only folders made by a test must not stop the clean-up.
        for (auto& entry : fs::recursive_directory_iterator(path_, ignored))
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs a program with arguments, without a shell; its exit code.
inline int run(const std::vector<std::string>& argv) {
    // Everything the child needs is made before the fork: another thread may hold the allocator.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A key pair made by minisign, without a password.
struct TestKey {
    fs::path public_file;
    fs::path secret_file;

    static TestKey make(const fs::path& folder, const std::string& name) {
        TestKey key{folder / (name + ".pub"), folder / (name + ".key")};
        EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", key.public_file, "-s", key.secret_file}), 0);
        return key;
    }
    // The compiled-in form: Base64 of the public-key file.
    std::string setting() const { return base64(read_file(public_file)); }

    // The signature file of `file` with this trusted comment (prehashed unless `legacy`).
    std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
        const auto out = file.string() + ".minisig";
        std::vector<std::string> argv{"minisign", "-S", "-s", secret_file, "-m", file, "-x", out, "-t", trusted_comment};
        if (legacy) argv.push_back("-l");
        EXPECT_EQ(run(argv), 0);
        return read_file(out);
    }
};

struct ArchiveEntry {
    std::string name;
    enum Kind { file, folder, link, hard_link, fifo } kind = file;
    std::string content;  // the file's bytes, or the link's target
    int mode = 0644;
};

// A gzip-compressed tar with exactly these entries, in order.
inline std::string make_archive(const std::vector<ArchiveEntry>& entries) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* target, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(target)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.kind) {
            case ArchiveEntry::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ArchiveEntry::link:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case ArchiveEntry::hard_link:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
            case ArchiveEntry::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(a, entry);
        if (e.kind == ArchiveEntry::file) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The entries of a package tree whose program prints `version`, with its manifest.
inline std::vector<ArchiveEntry> package_tree(const std::string& version, const std::string& program = "velmara-desktop") {
    std::vector<ArchiveEntry> entries{
        {"./", ArchiveEntry::folder, "", 0755},
        {"./bin/", ArchiveEntry::folder, "", 0755},
        {"./bin/" + program, ArchiveEntry::file, "#!/bin/sh\necho " + version + "\n", 0755},
        {"./share/", ArchiveEntry::folder, "", 0755},
        {"./share/velmara/", ArchiveEntry::folder, "", 0755},
        {"./share/applications/", ArchiveEntry::folder, "", 0755},
        {"./share/applications/com.velmara.desktop.desktop", ArchiveEntry::file, "[Desktop Entry]\n", 0644},
    };
    entries.push_back({"./share/velmara/package-manifest", ArchiveEntry::file,
                       "velmara-package-manifest 1\nbin/\nbin/" + program +
                           "\nshare/\nshare/applications/\nshare/applications/com.velmara.desktop.desktop\n"
                           "share/velmara/\nshare/velmara/package-manifest\n",
                       0644});
    return entries;
}

// Every entry of a tree with its content, to tell whether it changed.
inline std::string snapshot(const fs::path& folder) {
    std::vector<std::string> lines;
    for (auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string line = entry.path().lexically_relative(folder).string();
        struct stat s {};
        ::lstat(entry.path().c_str(), &s);
        line += " mode=" + std::to_string(s.st_mode);
        if (entry.is_regular_file() && !entry.is_symlink()) line += " " + read_file(entry.path());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace velmara::updates::testing
