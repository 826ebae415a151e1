/*
 * Creates the downloaded package's unnamed file and stores data in it. create tries O_TMPFILE and
 * falls back to a named file that is unlinked at once. append writes at offset size_ with pwrite,
 * and read_all reads size_ bytes back with pread, so the descriptor's own position is never used.
 * size_ grows only by bytes actually written, which keeps the bound check in append exact.
 */
#include "clients/desktop-app/updates/package_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmara::updates {
namespace {

std::string system_error(int code) { return std::strerror(code); }

}  // namespace

TextResult<std::unique_ptr<PackageFile>> PackageFile::create(const std::filesystem::path& folder,
                                                             std::uint64_t limit) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
    // These are the errors open gives when unnamed files are not supported there; any other
    // failure is reported below without a fallback.
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: make a named one and remove the name at once.
        std::string pattern = (folder / "velmara-update-XXXXXX").string();
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd >= 0 && ::unlink(pattern.c_str()) != 0) {
            const int code = errno;
            ::close(fd);
            return ErrorText{"cannot prepare the update download: " + system_error(code)};
        }
    }
    if (fd < 0)
        return ErrorText{"cannot prepare the update download in " + folder.string() + ": " + system_error(errno)};
    return std::unique_ptr<PackageFile>(new PackageFile(fd, limit));
}

PackageFile::~PackageFile() { ::close(fd_); }

std::string PackageFile::too_large_text() const {
    return "the update package is larger than " + std::to_string(limit_) + " bytes";
}

TextStatus PackageFile::append(std::string_view bytes) {
    // Comparing with limit_ - size_ cannot overflow, because size_ never exceeds limit_: with
    // limit 100 and 90 stored, at most 10 more bytes are accepted.
    if (bytes.size() > limit_ - size_) return ErrorText{too_large_text()};
    while (!bytes.empty()) {
        // After a short write, size_ moves on and the loop writes the rest; EINTR retries the same
        // write.
        const auto written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
        if (written < 0) {
            if (errno == EINTR) continue;
            return ErrorText{"cannot store the update download: " + system_error(errno)};
        }
        size_ += static_cast<std::uint64_t>(written);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return Done{};
}

TextResult<std::string> PackageFile::read_all() const {
    std::string content(size_, '\0');
    std::uint64_t done = 0;
    while (done < size_) {
        const auto got = ::pread(fd_, content.data() + done, size_ - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 before size_ bytes means the file is shorter than recorded, and it is
        // reported as EIO.
        if (got <= 0) return ErrorText{"cannot read the update download back: " + system_error(got < 0 ? errno : EIO)};
        done += static_cast<std::uint64_t>(got);
    }
    return content;
}

}  // namespace velmara::updates
