#pragma once
// The deep-link facility: links of the application's URL scheme ("velmara:dial?to=...") that the
// program was started with or that a second launch handed over. The page reads the current ones
// with its query and hears new ones as an event; the shell hears them too, to bring the window
// forward. Program arguments are outside input: only absolute URLs of the scheme pass, each of
// bounded length, and nothing else of an argument is ever looked at.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::shell {

inline constexpr std::string_view new_url_event = "deep-link:new-url";
inline constexpr std::size_t max_link_bytes = 2048;

// An absolute URL: a scheme (a letter, then letters, digits, "+", "-", "."), ":", and the rest in
// well-formed UTF-8 without control characters or white space; the web's special schemes also need
// a host.
bool is_absolute_url(std::string_view text);

// An absolute URL of `scheme` (compared without case), with something after the colon and at most
// max_link_bytes long.
bool is_app_link(std::string_view text, std::string_view scheme);

// The arguments that are links of `scheme`, in order.
std::vector<std::string> app_links(const std::vector<std::string>& arguments, std::string_view scheme);

// The new-URL event's payload: a JSON array of URL texts. Nothing when it is not an array or when any
// element is not an absolute URL.
std::optional<std::vector<std::string>> parse_url_list(std::string_view payload_json);

class DeepLinks {
public:
    // `emit_to_page` raises an event to the page (name, JSON payload).
    using PageEmitter = std::function<void(std::string event, std::string payload_json)>;

    DeepLinks(std::string scheme, std::vector<std::string> launch_arguments);

    void set_page_emitter(PageEmitter emitter);
    // Called with the payload of every new-URL event, on the caller's thread.
    void subscribe(std::function<void(const std::string& payload_json)> listener);

    // The links of the last launch that had any (the start, or a later second launch); empty: none.
    std::vector<std::string> current() const;

    // A second launch's arguments: when they hold links, they become the current ones and the new-URL
    // event goes to the page and the subscribers.
    void handle_arguments(const std::vector<std::string>& arguments);

private:
    std::string scheme_;
    mutable std::mutex lock_;  // guards current_
    std::vector<std::string> current_;
    PageEmitter emit_to_page_;
    std::vector<std::function<void(const std::string&)>> listeners_;
};

}  // namespace velmara::shell
