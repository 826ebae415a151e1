#pragma once
// The update package's archive: a gzip-compressed tar of the installed program tree, unpacked
// into a fresh folder. Only directories, regular files and symbolic links that stay inside the tree
// are accepted; names are relative and never climb out.

#include "clients/desktop-app/updates/minisign.hpp"

#include <filesystem>

namespace velmara::updates {

// Unpacks the archive read from `fd` (from its start) into `folder`, which exists and is empty.
TextStatus unpack_package(int fd, const std::filesystem::path& folder);

}  // namespace velmara::updates
