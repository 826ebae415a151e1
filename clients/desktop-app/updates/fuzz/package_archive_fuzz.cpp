// Any bytes as an update package (a tar, gzip-compressed or not) unpacked into a fresh folder: the
// reader must not crash, must fail only with its own texts, and what it accepts must hold
// together: nothing beside the folder, no link that leads out of it, no mode bit beyond 0755, no
// more entries (every folder on disk counted) and bytes than its bounds, nothing deeper than its
// depth.

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "clients/desktop-app/updates/package_archive.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmara::updates;

constexpr UnpackLimits limits{.max_bytes = 256 * 1024, .max_entries = 64};

// One folder for the whole run, on memory where there is such a file system, named after the
// process: libFuzzer ends without running exit handlers, so each run removes what runs that have
// ended left.
const fs::path& base_folder() {
    static const fs::path base = [] {
        const fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        const std::string prefix = "velmara-fuzz-package-";
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(parent, ignored)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(prefix) && !fs::exists("/proc/" + name.substr(prefix.size())))
                fs::remove_all(entry.path(), ignored);
        }
        const fs::path folder = parent / (prefix + std::to_string(::getpid()));
        fs::remove_all(folder, ignored);
        if (!fs::create_directory(folder)) std::abort();
        return fs::canonical(folder);
    }();
    return base;
}

bool inside(const fs::path& folder, const fs::path& path) {
    const auto text = path.string();
    return text == folder.string() || text.starts_with(folder.string() + "/");
}

void check_tree(const fs::path& folder) {
    std::size_t entries = 0;
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator walk(folder, error); !error && walk != fs::recursive_directory_iterator();
         walk.increment(error)) {
        ++entries;
        if (static_cast<std::size_t>(walk.depth()) >= limits.max_depth) __builtin_trap();
        struct stat status {};
        if (::lstat(walk->path().c_str(), &status) != 0) __builtin_trap();
        if (S_ISLNK(status.st_mode)) {
            std::error_code unresolved;
            const auto end = fs::canonical(walk->path(), unresolved);
            if (!unresolved && !inside(folder, end)) __builtin_trap();
            continue;
        }
        if ((status.st_mode & 07777 & ~unpacked_mode_mask) != 0) __builtin_trap();
        if (S_ISREG(status.st_mode)) bytes += static_cast<std::uintmax_t>(status.st_size);
        else if (!S_ISDIR(status.st_mode)) __builtin_trap();
    }
    if (error) __builtin_trap();
    if (entries > limits.max_entries || bytes > limits.max_bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (std::size_t done = 0; done < size;) {
        const auto wrote = ::write(fd, data + done, size - done);
        if (wrote <= 0) std::abort();
        done += static_cast<std::size_t>(wrote);
    }
    const auto& base = base_folder();
    const auto folder = base / "tree";
    fs::create_directory(folder);

    const auto unpacked = unpack_package(fd, folder, limits);
    ::close(fd);
    if (!unpacked.ok() && !unpacked.error().starts_with("cannot unpack the update package: ")) __builtin_trap();
    if (unpacked.ok()) check_tree(folder);
    // Whatever it did, it did inside the folder.
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path() != folder) __builtin_trap();

    std::error_code ignored;
    for (fs::recursive_directory_iterator walk(folder, ignored); !ignored && walk != fs::recursive_directory_iterator();
         walk.increment(ignored))
        if (walk->is_directory(ignored) && !walk->is_symlink(ignored))
            fs::permissions(walk->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(folder, ignored);
    return 0;
}
