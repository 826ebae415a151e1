#include "clients/desktop-app/updates/package_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmara::updates {
namespace {

struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
};

ErrorText unpack_error(const std::string& why) { return {"cannot unpack the update package: " + why}; }

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

// "./bin/x" and "bin/x" alike; nothing for a name that is absolute or climbs out; "" for the root.
std::optional<std::string> tree_name(std::string_view name) {
    while (name.substr(0, 2) == "./") name.remove_prefix(2);
    if (name == ".") return std::string{};
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name.empty()) return std::string{};
    if (name.front() == '/') return std::nullopt;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        start = end + 1;
    }
    return std::string(name);
}

// The steps of a relative path, without empty ones and ".".
std::vector<std::string_view> steps_of(std::string_view path) {
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") steps.push_back(part);
        start = end + 1;
    }
    return steps;
}

// A link target inside the tree as written: relative, and never more ".." than the link's own depth.
bool link_stays_inside(std::string_view link_name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    long depth = 0;
    for (char c : link_name) depth += c == '/';
    for (const auto part : steps_of(target)) {
        if (part == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

// What the unpacked tree holds, by name; folders made implicitly for an entry's path count too. The
// first entry of a name is the one on disk: the writer leaves what exists and skips the rest.
struct TreeEntry {
    enum Kind { folder, file, link } kind;
    std::string target;  // a link's
};
using Tree = std::map<std::string, TreeEntry, std::less<>>;

// The folders the writer makes on the way to `name` that the tree did not hold yet.
std::size_t add_to_tree(Tree& tree, const std::string& name, TreeEntry entry) {
    std::size_t made = 0;
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
        made += tree.try_emplace(name.substr(0, slash), TreeEntry{TreeEntry::folder, {}}).second;
    tree.try_emplace(name, std::move(entry));
    return made;
}

// As many links as the kernel follows in one path before it gives up.
constexpr int max_link_follows = 40;

enum class LinkEnd { inside, outside, loop };

// Where the link `name` leads when it is followed as the kernel follows it: step by step from the
// link's folder, through the tree's other links, with ".." taken from the folder actually reached.
// A step onto something missing, or below a file, ends the path there (it cannot be followed on).
LinkEnd follow_link(const Tree& tree, const std::string& name) {
    auto at = steps_of(name);
    at.pop_back();
    std::deque<std::string_view> rest;
    const auto& first = tree.find(name)->second.target;
    for (const auto step : steps_of(first)) rest.push_back(step);
    int follows = 1;
    std::string path;
    while (!rest.empty()) {
        const auto step = rest.front();
        rest.pop_front();
        if (step == "..") {
            if (at.empty()) return LinkEnd::outside;
            at.pop_back();
            continue;
        }
        path.clear();
        for (const auto part : at) path.append(part).push_back('/');
        path.append(step);
        const auto found = tree.find(path);
        if (found == tree.end() || found->second.kind == TreeEntry::file) return LinkEnd::inside;
        if (found->second.kind == TreeEntry::folder) {
            at.push_back(step);
            continue;
        }
        if (++follows > max_link_follows) return LinkEnd::loop;
        const auto& target = found->second.target;
        if (target.empty() || target.front() == '/') return LinkEnd::outside;
        const auto steps = steps_of(target);
        rest.insert(rest.begin(), steps.begin(), steps.end());
    }
    return LinkEnd::inside;
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    if (bytes >= 1024 * mib && bytes % (1024 * mib) == 0) return std::to_string(bytes / (1024 * mib)) + " GiB";
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

TextStatus unpack_package(int fd, const std::filesystem::path& folder, const UnpackLimits& limits) {
    // A descriptor of our own, so the read position is ours too.
    const int own = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) return unpack_error("the download cannot be reopened");
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{own};

    std::unique_ptr<archive, ReadFree> in(archive_read_new());
    std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
    if (!in || !out) return unpack_error("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_fd(in.get(), own, 64 * 1024) != ARCHIVE_OK) return unpack_error(archive_text(in.get()));

    std::size_t entries = 0;
    std::uint64_t bytes = 0;
    const auto too_large = [&] { return unpack_error("the package unpacks to more than " + size_text(limits.max_bytes)); };
    const auto too_many = [&] {
        return unpack_error("the package holds more than " + std::to_string(limits.max_entries) + " entries");
    };
    Tree tree;
    while (true) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(in.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return unpack_error(archive_text(in.get()));
        if (++entries > limits.max_entries) return too_many();
        const char* raw_name = archive_entry_pathname(entry);
        const auto name = tree_name(raw_name ? raw_name : "");
        if (!name) return unpack_error(std::string("the entry ") + (raw_name ? raw_name : "") + " leaves the tree");
        if (name->empty()) continue;  // the tree's own folder
        if (static_cast<std::size_t>(std::count(name->begin(), name->end(), '/')) >= limits.max_depth)
            return unpack_error("the entry " + *name + " lies more than " + std::to_string(limits.max_depth) + " levels deep");
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry)) return unpack_error("the entry " + *name + " is a hard link");
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*name, target))
                return unpack_error("the link " + *name + " points out of the tree");
            entries += add_to_tree(tree, *name, {TreeEntry::link, target});
        } else if (type == AE_IFREG) {
            // Checked before anything of the file is written.
            const auto declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
            if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.max_bytes - bytes) return too_large();
            bytes += static_cast<std::uint64_t>(declared);
            entries += add_to_tree(tree, *name, {TreeEntry::file, {}});
        } else if (type == AE_IFDIR) {
            entries += add_to_tree(tree, *name, {TreeEntry::folder, {}});
        } else {
            return unpack_error("the entry " + *name + " is neither a file, a folder nor a link");
        }
        // The folders its path makes count before the writer makes them.
        if (entries > limits.max_entries) return too_many();
        archive_entry_set_pathname(entry, (folder / *name).c_str());
        archive_entry_set_perm(entry, archive_entry_perm(entry) & unpacked_mode_mask);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) return unpack_error(archive_text(out.get()));
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read;
            while ((read = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
                    return unpack_error(archive_text(out.get()));
            if (read != ARCHIVE_EOF) return unpack_error(archive_text(in.get()));
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) return unpack_error(archive_text(out.get()));
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK) return unpack_error(archive_text(out.get()));
    if (entries == 0) return unpack_error("the archive is empty");
    // Only now is the tree whole: a link's way may pass through links that came after it.
    for (const auto& [name, entry] : tree) {
        if (entry.kind != TreeEntry::link) continue;
        switch (follow_link(tree, name)) {
            case LinkEnd::inside: break;
            case LinkEnd::outside: return unpack_error("the link " + name + " points out of the tree");
            case LinkEnd::loop: return unpack_error("the link " + name + " leads into a loop of links");
        }
    }
    return Done{};
}

}  // namespace velmara::updates
