/*
 * Finds the install folder from the running executable and decides whether it may be replaced: the
 * folder and its parent must be writable, and a manifest must list every entry. It then replaces
 * the folder with a package's tree. `install_package` runs named steps in a fixed order: clean
 * leftovers, make a staging folder beside the install, unpack, check, copy permissions, sync and
 * swap. Each step first asks the optional `before_step` hook, so a step can be made to fail on
 * purpose. Staging and set-aside folders share name prefixes with `is_leftover_of`, so a later run
 * can find and remove what an interrupted one left.
 */
#include "clients/desktop-app/updates/install_folder.hpp"

#include "clients/desktop-app/updates/package_archive.hpp"
#include "clients/desktop-app/updates/package_file.hpp"
#include "core/common/log.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmara::updates {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "desktop_app_lib::updates";
// Caps how many entries `first_unlisted` walks; its error text repeats this number.
constexpr std::size_t max_tree_entries = 100000;

std::string system_error(int code) { return std::strerror(code); }

ErrorText cannot_install(const std::string& why) { return {"cannot install the update: " + why}; }

// For an install folder named "app", staging folders are ".app.update-XXXXXX" and set-aside old
// trees ".app.old-XXXXXX", with `mkdtemp` filling in the six X's. The leading dot keeps them
// hidden.
std::string staging_prefix(std::string_view folder_name) { return "." + std::string(folder_name) + ".update-"; }
std::string retired_prefix(std::string_view folder_name) { return "." + std::string(folder_name) + ".old-"; }

TextStatus step(const InstallOptions& options, std::string_view name) {
    // Without a hook every step goes ahead.
    if (options.before_step) return options.before_step(name);
    return Done{};
}

// The first entry of the tree at `folder` that the manifest does not list, as the manifest would
// spell it; empty when there is none.
TextResult<std::string> first_unlisted(const fs::path& folder, const std::set<std::string>& listed) {
    std::error_code error;
    // With no options, links to folders are listed but never entered, so what they point at is not
    // walked.
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
    std::size_t seen = 0;
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        // The count is checked before any name is built, so a huge tree stops after 100000
        // entries.
        if (++seen > max_tree_entries) return std::string("more than 100000 entries");
        auto name = walk->path().lexically_relative(folder).generic_string();
        // Folders get a trailing "/" to match how the manifest spells them, so "bin" on disk is
        // looked up as "bin/". A link to a folder is looked up without the slash.
        if (walk->is_directory(error) && !walk->is_symlink(error)) name += '/';
        if (!listed.count(name)) return name;
    }
    if (error) return ErrorText{"cannot read " + folder.string() + ": " + error.message()};
    // An empty name means every entry is listed. The walk never yields the folder itself, so no
    // real entry has an empty name.
    return std::string{};
}

void remove_quietly(const fs::path& path) {
    std::error_code error;
    // Failure is only logged, because each caller already has its own outcome to return.
    fs::remove_all(path, error);
    if (error)
        log::warn(log_target, "could not remove an update folder", {{"path", path.string()}, {"error", error.message()}});
}

// Durable before the swap: a crash right after it must not find a half-written new tree. Each
// entry of the (small) tree is flushed, not the whole file system, which may be busy.
TextStatus sync_tree(const fs::path& folder) {
    std::error_code error;
    // The folder itself is synced too, so the names of its direct entries become durable. Links
    // are left out because opening one with O_NOFOLLOW fails.
    std::vector<fs::path> entries{folder};
    for (fs::recursive_directory_iterator walk(folder, error); !error && walk != fs::recursive_directory_iterator();
         walk.increment(error))
        if (!walk->is_symlink(error)) entries.push_back(walk->path());
    if (error) return cannot_install("cannot read the new program back: " + error.message());
    for (const auto& entry : entries) {
        const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return cannot_install("cannot open " + entry.string() + ": " + system_error(errno));
        const int synced = ::fsync(fd);
        // `errno` is saved before `close`, which may change it.
        const int code = errno;
        ::close(fd);
        if (synced != 0) return cannot_install("cannot write the new program to disk: " + system_error(code));
    }
    return Done{};
}

TextStatus swap_in(const fs::path& staging, const fs::path& folder, const InstallOptions& options) {
    if (options.exchange) {
        // One atomic rename exchanges the two names, so afterwards `staging` names the old tree.
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) return Done{};
        // These error codes mean the kernel or file system has no exchange, and the code falls
        // back to two renames. Any other error fails the swap.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return cannot_install("cannot swap the new program in: " + system_error(errno));
    }
    // Without an exchange: the old tree steps aside, the new one takes its name, and the old one
    // comes back if that fails.
    std::string aside = (folder.parent_path() / (retired_prefix(folder.filename().string()) + "XXXXXX")).string();
    // `mkdtemp` reserves a unique empty folder. Renaming a folder onto an empty folder replaces
    // it, so the old tree can take that name in the next step.
    if (!::mkdtemp(aside.data())) return cannot_install("cannot swap the new program in: " + system_error(errno));
    if (::rename(folder.c_str(), aside.c_str()) != 0) {
        const int code = errno;
        ::rmdir(aside.c_str());
        return cannot_install("cannot swap the new program in: " + system_error(code));
    }
    if (::rename(staging.c_str(), folder.c_str()) != 0) {
        const int code = errno;
        // Puts the old tree back under its own name. If even that fails, the error is logged, and
        // the first rename's error is still the one returned.
        if (::rename(aside.c_str(), folder.c_str()) != 0)
            log::error(log_target, "the old program could not be put back", {{"path", aside}, {"error", system_error(errno)}});
        return cannot_install("cannot swap the new program in: " + system_error(code));
    }
    // The staging name now stands for the old tree, which the caller removes.
    if (::rename(aside.c_str(), staging.c_str()) != 0) remove_quietly(aside);
    return Done{};
}

}  // namespace

// The name must be a prefix plus exactly six characters, the length `mkdtemp` fills in. For "app",
// ".app.update-Ab12Cd" matches, but ".app.update-" and ".app.old-x" do not.
bool is_leftover_of(std::string_view entry_name, std::string_view install_folder_name) {
    for (const auto& prefix : {staging_prefix(install_folder_name), retired_prefix(install_folder_name)})
        if (entry_name.size() == prefix.size() + 6 && entry_name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

TextResult<InstallLayout> locate_install(const fs::path& executable) {
    std::error_code error;
    // Links are resolved first. For example, a link /usr/bin/app pointing to /opt/app/bin/app
    // gives the install folder /opt/app.
    const auto program = fs::canonical(executable, error);
    const auto refused = ErrorText{"this Velmara (" + executable.string() +
                                   ") was not installed from an update package, so it cannot update itself"};
    if (error) return refused;
    const auto bin = program.parent_path();
    const auto folder = bin.parent_path();
    // "/bin/app" would make the root folder the install, so that case is refused.
    if (bin.filename() != "bin" || folder == folder.root_path() || folder.empty()) return refused;
    return InstallLayout{folder, program};
}

TextResult<std::set<std::string>> read_manifest(const fs::path& folder) {
    // The first line must equal the header exactly. The lines after it are taken as they are:
    // empty lines are skipped, duplicates collapse, and nothing is trimmed.
    std::ifstream in(folder / manifest_path);
    if (!in) return ErrorText{folder.string() + " has no " + std::string(manifest_path)};
    std::string line;
    if (!std::getline(in, line) || line != manifest_header)
        return ErrorText{(folder / manifest_path).string() + " is not a package manifest"};
    std::set<std::string> entries;
    while (std::getline(in, line))
        if (!line.empty()) entries.insert(line);
    return entries;
}

TextStatus check_install_folder(const InstallLayout& layout) {
    // The parent must also be writable, because the swap renames entries inside the parent.
    for (const auto& path : {layout.folder, layout.folder.parent_path()})
        if (::access(path.c_str(), W_OK) != 0)
            return cannot_install("the install folder " + layout.folder.string() + " is not writable (" +
                                  system_error(errno) +
                                  "); a Velmara installed by a package manager is updated by that package manager");
    auto listed = read_manifest(layout.folder);
    if (!listed)
        return cannot_install(layout.folder.string() + " is not an install of Velmara's package (" + listed.error() + ")");
    auto foreign = first_unlisted(layout.folder, listed.value());
    if (!foreign) return cannot_install(foreign.error());
    if (!foreign.value().empty())
        return cannot_install(layout.folder.string() + " holds " + foreign.value() +
                              ", which is not part of Velmara's package");
    return Done{};
}

TextStatus install_package(const InstallLayout& layout, const PackageFile& package, const InstallOptions& options) {
    // Every check happens before anything beside the install is touched.
    if (auto ready = check_install_folder(layout); !ready) return ready;
    const auto parent = layout.folder.parent_path();
    const auto name = layout.folder.filename().string();

    // What an interrupted attempt left (the process died between its steps).
    if (auto ok = step(options, "clean"); !ok) return ok;
    std::error_code error;
    // Only real folders carrying a leftover name are removed. A link with such a name, or a plain
    // file, is kept.
    for (fs::directory_iterator entry(parent, error); !error && entry != fs::directory_iterator(); entry.increment(error))
        if (is_leftover_of(entry->path().filename().string(), name) && entry->is_directory(error) &&
            !entry->is_symlink(error))
            remove_quietly(entry->path());

    if (auto ok = step(options, "staging"); !ok) return ok;
    // The staging folder sits beside the install in the same parent, so the later renames stay
    // within one file system.
    std::string staging_text = (parent / (staging_prefix(name) + "XXXXXX")).string();
    if (!::mkdtemp(staging_text.data())) return cannot_install("cannot make a folder beside " + layout.folder.string() + ": " + system_error(errno));
    const fs::path staging = staging_text;
    // From here on every failure removes the staging folder.
    auto failed = [&](TextStatus status) {
        remove_quietly(staging);
        return status;
    };

    if (auto ok = step(options, "unpack"); !ok) return failed(ok);
    // Unpacking reads from the package's descriptor, within the limits given in the options.
    if (auto unpacked = unpack_package(package.descriptor(), staging, options.unpack_limits); !unpacked) return failed(cannot_install(unpacked.error()));

    if (auto ok = step(options, "check"); !ok) return failed(ok);
    const auto new_program = staging / "bin" / layout.program.filename();
    struct stat program_status {};
    // `lstat` means a link at bin/<program> does not count. The entry must be a regular file the
    // owner can execute.
    if (::lstat(new_program.c_str(), &program_status) != 0 || !S_ISREG(program_status.st_mode) ||
        !(program_status.st_mode & S_IXUSR))
        return failed(cannot_install("the update package has no program bin/" + layout.program.filename().string()));
    auto listed = read_manifest(staging);
    if (!listed) return failed(cannot_install("the update package is incomplete: " + listed.error()));
    // The new tree must pass the same manifest check as the old install, so it can itself be
    // replaced by a later update.
    auto unlisted = first_unlisted(staging, listed.value());
    if (!unlisted) return failed(cannot_install(unlisted.error()));
    if (!unlisted.value().empty())
        return failed(cannot_install("the update package's manifest does not list " + unlisted.value()));

    if (auto ok = step(options, "permissions"); !ok) return failed(ok);
    struct stat folder_status {};
    // `mkdtemp` creates the staging folder with mode 0700. The install folder's permission bits
    // are copied onto it, so the swapped-in folder keeps the old access.
    if (::stat(layout.folder.c_str(), &folder_status) != 0 || ::chmod(staging.c_str(), folder_status.st_mode & 07777) != 0)
        return failed(cannot_install("cannot give the new program the install folder's permissions: " + system_error(errno)));

    if (auto ok = step(options, "sync"); !ok) return failed(ok);
    // Everything is synced before the swap, so a crash after the swap finds the new tree complete.
    if (auto synced = sync_tree(staging); !synced) return failed(synced);

    if (auto ok = step(options, "swap"); !ok) return failed(ok);
    // After this point the old tree is under the staging name, in both the exchange and the
    // fallback path.
    if (auto swapped = swap_in(staging, layout.folder, options); !swapped) return failed(swapped);
    // The staging name now holds the old tree. The running process keeps its open files.
    remove_quietly(staging);
    // Syncing the parent makes the renames durable. A failure here is ignored, because the install
    // has already taken place.
    if (const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    log::info(log_target, "update installed", {{"folder", layout.folder.string()}});
    return Done{};
}

}  // namespace velmara::updates
