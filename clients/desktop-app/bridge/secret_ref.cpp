/*
 * Resolves a secret reference of the form path:ENV_KEY to a value held in an env-style file inside
 * the repository root. resolve_secret_ref trims the reference, rejects other schemes and splits it
 * at its last colon. It then finds the root, starting from search_from if one is given, otherwise
 * from the working folder and then the executable's folder. The path is confined to that root both
 * by its text and after canonical resolution. Finally the file is opened, its type and size are
 * checked, it is read, and the key is looked up through sip::parse_env_file; every failure comes
 * back as text through fail.
 */
#include "clients/desktop-app/bridge/secret_ref.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/transport/sip_config.hpp"

namespace velmara::bridge {
namespace fs = std::filesystem;
namespace {

// Shared by the textual rejection and the rejection after canonical resolution, so both cases
// report the same message.
constexpr std::string_view outside_root_text = "secret_ref path must stay inside the repository root";

// Unicode white space code points; the 0xfffd that decode_at returns for broken bytes never
// matches, so trimming stops at invalid input.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `at` and its length; a broken sequence counts as one non-space byte.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    auto byte = static_cast<unsigned char>(text[at]);
    // The lead byte gives the sequence length: for example 0xe2 >> 4 is 0xe, so 3 bytes; a
    // continuation byte or a byte of 0xf8 and above gives 0.
    std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xe ? 3 : (byte >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || at + length > text.size()) return {0xfffd, 1};
    // Keeps only the payload bits of the lead byte; for example e2 80 83 starts with 0xe2 & 0x0f =
    // 2, then becomes 0x80, then 0x2003, which is white space.
    char32_t c = length == 1 ? byte : byte & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) return {0xfffd, 1};
        c = (c << 6) | (next & 0x3f);
    }
    return {c, length};
}

std::optional<fs::path> executable_folder() {
    std::error_code error;
    // /proc/self/exe exists only on Linux; anywhere else the error turns into nullopt.
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return exe.has_parent_path() ? exe.parent_path() : exe;
}

std::optional<fs::path> repository_root(const std::optional<fs::path>& search_from) {
    // An explicit start is the only place searched; the fallbacks apply only when none is given.
    if (search_from) return find_repo_root(*search_from);
    std::error_code error;
    fs::path cwd = fs::current_path(error);
    if (!error) {
        if (auto root = find_repo_root(cwd)) return root;
    }
    if (auto exe = executable_folder()) return find_repo_root(*exe);
    return std::nullopt;
}

bool has_parent_step(const fs::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

// Compares whole path components rather than string prefixes, so a root of /a/b does not contain
// /a/bc.
bool inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing separator
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decode_at(text, begin);
        if (!is_white_space(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
        auto [c, length] = decode_at(text, start);
        // If decoding from start does not end exactly at end, the tail is a broken sequence, which
        // is kept.
        if (start + length != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::optional<fs::path> find_repo_root(const fs::path& start) {
    std::error_code error;
    fs::path folder = start;
    // When start names a file or some other non-directory, the search begins from its folder.
    if (fs::is_regular_file(folder, error) || (fs::exists(folder, error) && !fs::is_directory(folder, error))) {
        if (!folder.has_parent_path()) return std::nullopt;
        folder = folder.parent_path();
    }
    for (;;) {
        // error is overwritten by each probe, so a failed check counts simply as marker absent.
        if (fs::is_regular_file(folder / "infra" / "docker-compose.yml", error)) return folder;
        if (fs::is_directory(folder / "infra" / ".dev-keys", error)) return folder;
        // Stops at the filesystem root, where the parent path equals the path itself.
        if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
        folder = folder.parent_path();
    }
}

TextResult<std::string> resolve_secret_ref(std::string_view reference, const std::optional<fs::path>& search_from) {
    std::string_view rest = trim_unicode(reference);
    if (rest.empty()) return fail("secret_ref is required");
    for (std::string_view scheme : {"op://", "keychain://"}) {
        if (rest.starts_with(scheme)) return fail("unsupported secret scheme (deferred): " + std::string(scheme));
    }
    if (rest.starts_with("file://")) rest.remove_prefix(7);
    if (auto at = rest.find("://"); at != std::string_view::npos) {
        return fail("unsupported secret scheme (deferred): " + std::string(rest.substr(0, at)) + "://");
    }
    // The last colon is used, so a path may itself contain colons: in infra/a:b.env:API_KEY the
    // path is infra/a:b.env and the key is API_KEY.
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return fail("secret_ref must use path:ENV_KEY form");
    std::string_view path_text = trim_unicode(rest.substr(0, colon));
    std::string key(trim_unicode(rest.substr(colon + 1)));
    if (path_text.empty() || key.empty()) return fail("secret_ref must include both path and ENV key");

    auto root = repository_root(search_from);
    if (!root) return fail("could not find Velmara repo root for secret_ref resolution");

    // The reference comes from the page: it may only name a file of the repository.
    fs::path relative(path_text);
    // Absolute paths and .. steps are refused before any filesystem access takes place.
    if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory() ||
        has_parent_step(relative)) {
        return fail(std::string(outside_root_text));
    }
    fs::path file = *root / relative;
    std::error_code error;
    // canonical follows symlinks, so a link inside the root that points outside it is caught by
    // inside below.
    fs::path canonical_root = fs::canonical(*root, error);
    if (error) return fail("failed to read secret_ref file " + file.string() + ": " + error.message());
    fs::path canonical_file = fs::canonical(file, error);
    if (error) return fail("failed to read secret_ref file " + file.string() + ": " + error.message());
    if (!inside(canonical_root, canonical_file)) return fail(std::string(outside_root_text));

    // Checked on the opened file itself, so a swap after the checks above changes nothing, and
    // opened without waiting, so a FIFO cannot stall the command.
    int fd = ::open(canonical_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail("failed to read secret_ref file " + file.string() + ": " + std::strerror(errno));
    // Closes the descriptor on every return after a successful open.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    const std::string not_regular = "secret_ref file " + file.string() + " must be a regular file of at most 65536 bytes";
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::size_t>(info.st_size) > max_secret_file_bytes) {
        return fail(not_regular);
    }
    std::string text;
    // One byte over the limit, so a file that grew after fstat is detected by the size check after
    // reading.
    text.resize(max_secret_file_bytes + 1);
    std::size_t filled = 0;
    while (filled < text.size()) {
        ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
        // A read interrupted by a signal is retried rather than reported as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("failed to read secret_ref file " + file.string() + ": " + std::strerror(errno));
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    text.resize(filled);
    if (text.size() > max_secret_file_bytes) return fail(not_regular);

    auto settings = sip::parse_env_file(text);
    if (!settings.ok()) return fail(settings.error().to_string());
    auto found = settings->find(key);
    // A missing key and a value that trims to empty both produce the same not-found failure.
    std::string value = found == settings->end() ? std::string() : std::string(trim_unicode(found->second));
    if (value.empty()) return fail("secret_ref key " + key + " not found in " + file.string());
    return value;
}

}  // namespace velmara::bridge
