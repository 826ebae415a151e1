#pragma once
// Where the running program is installed, whether that install may be replaced, and the
// replacement itself: the package is unpacked beside the install folder and swapped in by renames,
// so every failure before the swap leaves the old program as it was, and the swap itself is one
// atomic exchange of the two folders.
//
// An install folder is replaceable only when it is a whole Velmara package tree: it holds the
// package manifest and nothing the manifest does not list. A program installed into a shared
// prefix (/usr, ~/.local) is never swapped away with its neighbours.

#include "clients/desktop-app/updates/minisign.hpp"
#include "clients/desktop-app/updates/package_archive.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace velmara::updates {

class PackageFile;

// Every file, folder and link of the package tree, relative, folders with a trailing "/"; the
// manifest lists itself.
inline constexpr std::string_view manifest_path = "share/velmara/package-manifest";
inline constexpr std::string_view manifest_header = "velmara-package-manifest 1";

struct InstallLayout {
    std::filesystem::path folder;   // the install folder, canonical
    std::filesystem::path program;  // folder/bin/<the program's file name>
};

// The install folder of the program at `executable`: the folder above its "bin" folder.
TextResult<InstallLayout> locate_install(const std::filesystem::path& executable);

// The entries the manifest of the tree at `folder` lists.
TextResult<std::set<std::string>> read_manifest(const std::filesystem::path& folder);

// The folder and the one above it are writable, the folder holds the manifest, and every entry in
// it is listed there.
TextStatus check_install_folder(const InstallLayout& layout);

struct InstallOptions {
    // Called before each step by name ("clean", "staging", "unpack", "check", "permissions",
    // "sync", "swap"); an error fails that step. Tests only.
    std::function<TextStatus(std::string_view step)> before_step;
    // Swap by one atomic exchange where the file system has it (tests turn it off to run the
    // two-rename path that serves the others).
    bool exchange = true;
    UnpackLimits unpack_limits;
};

// Replaces the install with the package's tree. On any error the old tree is in place and nothing
// of the attempt is left beside it.
TextStatus install_package(const InstallLayout& layout, const PackageFile& package, const InstallOptions& options = {});

// The folders an interrupted attempt may have left beside the install folder (named after it).
bool is_leftover_of(std::string_view entry_name, std::string_view install_folder_name);

}  // namespace velmara::updates
