#include "clients/desktop-app/updates/package_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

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

// A link target inside the tree: relative, and never more ".." than the link's own depth.
bool link_stays_inside(std::string_view link_name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    long depth = 0;
    for (char c : link_name) depth += c == '/';
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        if (end == std::string_view::npos) end = target.size();
        const auto part = target.substr(start, end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

TextStatus unpack_package(int fd, const std::filesystem::path& folder) {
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
    while (true) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(in.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) return unpack_error(archive_text(in.get()));
        ++entries;
        const char* raw_name = archive_entry_pathname(entry);
        const auto name = tree_name(raw_name ? raw_name : "");
        if (!name) return unpack_error(std::string("the entry ") + (raw_name ? raw_name : "") + " leaves the tree");
        if (name->empty()) continue;  // the tree's own folder
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry)) return unpack_error("the entry " + *name + " is a hard link");
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*name, target))
                return unpack_error("the link " + *name + " points out of the tree");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return unpack_error("the entry " + *name + " is neither a file, a folder nor a link");
        }
        archive_entry_set_pathname(entry, (folder / *name).c_str());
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
    return Done{};
}

}  // namespace velmara::updates
