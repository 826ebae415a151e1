/*
 * Filters program arguments down to links of the application's scheme and keeps the latest set for
 * the page to query. is_absolute_url checks the scheme syntax, rejects control and white-space
 * bytes, requires well-formed UTF-8 and, for web schemes, a non-empty host. is_app_link adds the
 * length limit and the scheme match. DeepLinks takes the launch arguments at construction, and
 * handle_arguments replaces the current links under the mutex. The page emitter and listeners are
 * then called outside the lock; only current_ is guarded by it.
 */
#include "clients/desktop-app/shell/deep_links.hpp"

#include "clients/desktop-app/shell/utf8_scan.hpp"
#include "core/common/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace velmara::shell {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// The scheme in lower case, or empty when the text does not start with one and a colon.
std::string scheme_of(std::string_view text) {
    // "Velmara:dial" gives "velmara". "1x:y" and ":x" give empty, because a scheme must start with
    // a letter.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !alpha(text[0])) return {};
    std::string scheme;
    for (char c : text.substr(0, colon)) {
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return {};
        scheme += lower(c);
    }
    return scheme;
}

}  // namespace

bool is_absolute_url(std::string_view text) {
    const auto scheme = scheme_of(text);
    if (scheme.empty()) return false;
    // The byte is read as unsigned, so UTF-8 bytes of 0x80 and above are not taken as negative and
    // caught by the c <= 0x20 test.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return false;
    if (!well_formed_utf8(text)) return false;
    static constexpr std::array<std::string_view, 5> with_host = {"http", "https", "ws", "wss", "ftp"};
    if (std::find(with_host.begin(), with_host.end(), scheme) != with_host.end()) {
        auto rest = text.substr(scheme.size() + 1);
        if (rest.substr(0, 2) != "//") return false;
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        auto authority = rest.substr(0, end);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (authority.empty() || authority[0] == ':') return false;
    }
    return true;
}

bool is_app_link(std::string_view text, std::string_view scheme) {
    // The length test refuses "velmara:" with nothing after the colon. `scheme` is compared as
    // given against the lower-cased scheme of the text, so only a lower-case `scheme` can match.
    if (text.size() > max_link_bytes || text.size() <= scheme.size() + 1 || !is_absolute_url(text)) return false;
    return scheme_of(text) == scheme;
}

std::vector<std::string> app_links(const std::vector<std::string>& arguments, std::string_view scheme) {
    std::vector<std::string> links;
    for (const auto& argument : arguments)
        if (is_app_link(argument, scheme)) links.push_back(argument);
    return links;
}

std::optional<std::vector<std::string>> parse_url_list(std::string_view payload_json) {
    const auto value = json::parse(payload_json);
    // Unparsable text, or a value that is not an array, gives nothing. A single bad element below
    // rejects the whole list.
    const auto* elements = value.ok() ? value.value().as_array() : nullptr;
    if (!elements) return std::nullopt;
    std::vector<std::string> urls;
    for (const auto& element : *elements) {
        const auto* text = element.as_string();
        if (!text || !is_absolute_url(*text)) return std::nullopt;
        urls.push_back(*text);
    }
    return urls;
}

// scheme_ is declared before current_, so it is already set when app_links reads it in this
// initialiser list.
DeepLinks::DeepLinks(std::string scheme, std::vector<std::string> launch_arguments)
    : scheme_(std::move(scheme)), current_(app_links(launch_arguments, scheme_)) {}

void DeepLinks::set_page_emitter(PageEmitter emitter) { emit_to_page_ = std::move(emitter); }

void DeepLinks::subscribe(std::function<void(const std::string&)> listener) { listeners_.push_back(std::move(listener)); }

std::vector<std::string> DeepLinks::current() const {
    std::lock_guard guard(lock_);
    return current_;
}

void DeepLinks::handle_arguments(const std::vector<std::string>& arguments) {
    auto links = app_links(arguments, scheme_);
    // Arguments without links leave the current ones and send no event.
    if (links.empty()) return;
    const auto payload = nlohmann::json(links).dump();
    {
        std::lock_guard guard(lock_);
        current_ = std::move(links);
    }
    // Called after the lock is released, on the caller's thread. The page emitter comes first,
    // then each listener in subscription order.
    if (emit_to_page_) emit_to_page_(std::string(new_url_event), payload);
    for (const auto& listener : listeners_) listener(payload);
}

}  // namespace velmara::shell
