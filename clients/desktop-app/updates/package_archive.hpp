#pragma once
// The update package's archive: a gzip-compressed tar of the installed program tree, unpacked
// into a fresh folder. Only directories, regular files and symbolic links that stay inside the tree
// are accepted; names are relative and never climb out, and every link, followed through the other
// links of the tree, ends inside it. What a package unpacks is bounded (its bytes, its entries with
// every folder it makes, its depth), and no entry keeps setuid,
// setgid or sticky bits or write permission for group or others.

#include "clients/desktop-app/updates/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace velmara::updates {

struct UnpackLimits {
    // The file bytes of the whole tree, as the entries declare them.
    std::uint64_t max_bytes = std::uint64_t{1} << 30;
    // Files, folders and links (a whole program tree has a few dozen), the folders an entry's path
    // makes on its way counted too.
    std::size_t max_entries = 10000;
    // The names in an entry's path ("bin/velmara-desktop" is 2 deep).
    std::size_t max_depth = 64;
};

// The permission bits an entry may keep: no setuid, setgid or sticky bit, no write for group or
// others.
inline constexpr unsigned unpacked_mode_mask = 0755;

// Unpacks the archive read from `fd` (from its start) into `folder`, which exists and is empty.
TextStatus unpack_package(int fd, const std::filesystem::path& folder, const UnpackLimits& limits = {});

}  // namespace velmara::updates
