/*
 * A call-diagnostics body is checked and then written to disk. Validation reads the four-byte
 * header length and parses the JSON header, then checks names, file count and sizes against the
 * limits. It also requires the payload length to equal the sum of the declared sizes. Writing then
 * creates any missing base folders, one new bundle folder and each file. Every step after the base
 * folder works through descriptors opened on the base and bundle folders, and on failure it
 * removes only what this save created. The Base64 form the bridge carries is length-capped and
 * decoded in place before validation.
 */
#include "clients/desktop-app/call_diagnostics/diagnostics_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "clients/desktop-app/common/base64.hpp"
#include "core/common/utf8.hpp"

namespace velmara::call_diagnostics {
namespace {

// Turns an errno value into the system's message text, which becomes the failure text returned to
// the page.
std::string system_error_text(int error) { return std::strerror(error); }

// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the system's error, which for a written file can be the write's own.
    int close() {
        // The descriptor is set to -1 before closing, so the destructor never closes it a second
        // time, even if this close fails.
        const int result = ::close(std::exchange(fd_, -1));
        // The result is 0 or an errno value rather than -1, so callers can test it directly with
        // `if (const int error = ...)`.
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// mkdir -p with 0700 for every folder it makes; an existing folder is fine.
int make_folders(const std::string& path) {
    // The loop tries mkdir at each '/' and at the end of the path, so "/a/b" makes "/a" and then
    // "/a/b". Starting at 1 skips the root, and a prefix ending in '/' is skipped, so "a//b" makes
    // only "a" and "a//b". EEXIST is accepted even when the existing entry is a file, and such a
    // case then fails when the folder is opened as a directory.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

// The loop keeps writing after short writes and retries when interrupted. A write of zero bytes is
// treated as EIO, so the loop cannot spin.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

bool is_valid_name(std::string_view name) {
    // "." and ".." would pass the character check, so they are refused by name first.
    if (name.empty() || name.size() > max_name_bytes || name == "." || name == "..") return false;
    for (const char ch : name) {
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                             ch == '-' || ch == '.' || ch == '_';
        if (!allowed) return false;
    }
    return true;
}

TextResult<ValidBundle> validate_diagnostics_body(std::string_view body) {
    // A body shorter than 4 bytes cannot hold the length prefix.
    if (body.size() < 4 || body.size() > max_body_bytes) return fail("invalid diagnostics bundle");
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    // The length is read big-endian, so bytes 0, 0, 0, 47 give 47.
    const std::uint32_t header_length = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                        (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    // The first check has already made the size at least 4, so `body.size() - 4` cannot wrap.
    if (header_length > max_header_bytes || header_length > body.size() - 4) return fail("invalid diagnostics header");
    auto directory = read_diagnostics_header(body.substr(4, header_length));
    if (!directory || !is_valid_name(directory->folder) || directory->files.size() > max_files)
        return fail("invalid diagnostics directory");
    std::uint64_t sum = 0;
    for (const auto& file : directory->files) {
        if (!is_valid_name(file.name)) return fail("invalid diagnostics file");
        // The sum is checked for overflow before it is compared with the limit.
        if (file.size > UINT64_MAX - sum) return fail("invalid diagnostics size");
        sum += file.size;
        // The sum is checked after each addition, so it is at most 26 MiB before the next size is
        // added.
        if (sum > max_payload_bytes) return fail("diagnostics bundle exceeds 26 MiB");
    }
    const std::size_t payload_offset = 4 + header_length;
    // The payload must match exactly. For example, a declared size of 2 with 3 bytes left over is
    // refused.
    if (body.size() - payload_offset != sum) return fail("diagnostics file sizes do not match payload");
    return ValidBundle{std::move(*directory), payload_offset};
}

TextResult<std::string> write_diagnostics_bundle(const std::string& base_folder, std::string_view body) {
    auto valid = validate_diagnostics_body(body);
    if (!valid.ok()) return fail(valid.error());
    const auto& directory = valid.value().directory;

    if (const int error = make_folders(base_folder)) return fail(system_error_text(error));
    // Later calls name entries relative to this descriptor instead of resolving the base path
    // again.
    Descriptor base(::open(base_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (base.get() < 0) return fail(system_error_text(errno));
    // A folder is never reused: every save makes its own.
    if (::mkdirat(base.get(), directory.folder.c_str(), 0700) != 0) return fail(system_error_text(errno));
    // From here a failure removes what this save made, so a retry of the same name can succeed and
    // no half-written bundle is left behind (a full disk, for one).
    Descriptor target(::openat(base.get(), directory.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Only names this save created go in here, so undo never removes a file that existed before.
    std::vector<std::string> made;
    // Undo removes the recorded files and then the folder. Removing a directory only succeeds when
    // it is empty, and unlink errors are ignored in favour of the error that caused the undo.
    const auto undo = [&](int error) {
        for (const auto& name : made) ::unlinkat(target.get(), name.c_str(), 0);
        ::unlinkat(base.get(), directory.folder.c_str(), AT_REMOVEDIR);
        return fail(system_error_text(error));
    };
    // If the new folder cannot be opened, the folder just made is still removed.
    if (target.get() < 0) return undo(errno);

    std::size_t offset = valid.value().payload_offset;
    for (const auto& file : directory.files) {
        Descriptor out(::openat(target.get(), file.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600));
        // With O_EXCL, a file name repeated in the header fails on its second create, and the
        // whole save is undone.
        if (out.get() < 0) return undo(errno);
        made.push_back(file.name);
        // Validation guarantees that the offsets advance exactly through the payload, so each
        // slice is full length.
        if (const int error = write_all(out.get(), body.substr(offset, file.size))) return undo(error);
        // The close result is checked because it can report a failure of the preceding writes.
        if (const int error = out.close()) return undo(error);
        offset += file.size;
    }
    std::string path = base_folder;
    // A '/' is added only when it is missing, so "/d/" and "/d" both give "/d/c1" for folder "c1".
    if (path.empty() || path.back() != '/') path += '/';
    path += directory.folder;
    return utf8_lossy(path);
}

TextStatus decode_diagnostics_body(std::string& base64) {
    // Text longer than the Base64 length of the largest allowed body is refused before any
    // decoding work.
    if (base64.size() > desktop::base64_encoded_length(max_body_bytes)) return fail("invalid diagnostics bundle");
    if (!desktop::decode_base64_in_place(base64)) return fail("expected a binary diagnostics body");
    return done();
}

}  // namespace velmara::call_diagnostics
