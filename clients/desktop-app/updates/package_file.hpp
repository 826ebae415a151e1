#pragma once
// The downloaded update package: a private temporary file without a name (O_TMPFILE, or a name
// removed at once), readable and writable by this user only, bounded in size. Closing it, on any
// path and even when the process dies, leaves nothing on disk.

#include "clients/desktop-app/updates/minisign.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace velmara::updates {

// The largest package accepted.
inline constexpr std::uint64_t max_package_bytes = 256ull * 1024 * 1024;

class PackageFile {
public:
    // A new empty file in `folder` that takes at most `limit` bytes.
    static TextResult<std::unique_ptr<PackageFile>> create(const std::filesystem::path& folder,
                                                           std::uint64_t limit = max_package_bytes);
    ~PackageFile();
    PackageFile(const PackageFile&) = delete;
    PackageFile& operator=(const PackageFile&) = delete;

    // Adds bytes at the end; an error once the bound would be passed (nothing is written then).
    TextStatus append(std::string_view bytes);
    // The error text a package longer than the bound gets, also when its announced length says so.
    std::string too_large_text() const;

    std::uint64_t size() const { return size_; }
    std::uint64_t limit() const { return limit_; }
    // The whole content (the legacy signature covers the bytes themselves).
    TextResult<std::string> read_all() const;
    // The descriptor, for readers that start at offset 0 themselves.
    int descriptor() const { return fd_; }

private:
    PackageFile(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}
    int fd_;
    std::uint64_t limit_;
    std::uint64_t size_ = 0;
};

}  // namespace velmara::updates
