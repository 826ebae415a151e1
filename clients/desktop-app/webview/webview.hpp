#pragma once
// The webview layer: one top-level window holding one webview, the application's own URL scheme
// served from memory, and the page channel (invocations from the page, replies and events back).
// Free of any UI toolkit; webview/qt/ implements it on Qt WebEngine.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::webview {

struct WindowSettings {
    std::string label = "main";
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool centered = false;
    bool visible = true;
    bool focused = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    bool file_drop = true;
    bool zoom_shortcuts = false;
    bool background_throttling = false;
    bool incognito = false;
    bool scripts_enabled = true;
};

// An answer of the application's own scheme.
struct SchemeResponse {
    std::string mime_type;
    std::string body;
};

// Answers a request path of the application's origin (encoded form, no query); nothing when there
// is no such resource.
using SchemeServer = std::function<std::optional<SchemeResponse>(std::string_view encoded_path)>;

enum class ConsoleLevel { info, warning, error };

struct WebviewConfig {
    WindowSettings window;
    std::string scheme;             // the application's own URL scheme, e.g. "velmara-app"
    std::string host;               // its host, e.g. "localhost"
    std::string start_url;          // the first page
    std::vector<std::string> trusted_origins;  // the application's origins: the only ones the main frame shows
    // Origins the main frame may also show, without the bridge's script or any permission (test probes only).
    std::vector<std::string> foreign_test_origins;
    std::string profile_folder;     // persistent storage of the webview, private to the user
    std::string cache_folder;
    std::string bridge_global;      // name of the page global the bridge installs
    SchemeServer serve;
    // Opens a URL outside the program (http, https, mailto and tel links of the main frame).
    std::function<void(const std::string& url)> open_external;
    // The page's console messages (nothing is done with them when unset).
    std::function<void(ConsoleLevel level, const std::string& message, const std::string& source, int line)> console;
    // Where raw bodies handed over as downloads land for a moment: private, on the same disk as
    // where they are saved. Empty: the page can hand raw bodies over only as text.
    std::string raw_body_folder;
    // The commands a raw body may be handed over to as a file, each with the most bytes it takes: a
    // transfer announced for any other, or longer, is refused before its download begins.
    std::map<std::string, std::uint64_t, std::less<>> raw_body_max_lengths;
};

// A message the page sent over the bridge.
struct PageMessage {
    std::uint64_t call_id = 0;
    std::string name;
    std::string args_json;                   // invoke: the argument object's text
    std::optional<std::string> body_base64;  // invokeRaw: the raw body, Base64
    // invokeRaw given as a file: the raw body's bytes (held, mapped, as long as this lives).
    std::shared_ptr<const std::string_view> body_bytes;
    std::string origin;                      // the main frame's origin when the message arrived
    std::string window_label;
};

// What the webview reports to its owner, on the UI thread.
class WebviewEvents {
public:
    virtual ~WebviewEvents() = default;
    virtual void on_page_message(PageMessage message) = 0;
    // The main frame started a new document: the page's listeners are gone.
    virtual void on_document_reset() = 0;
};

class Webview {
public:
    virtual ~Webview() = default;

    // Answers to the page, on the UI thread.
    virtual void resolve(std::uint64_t call_id, const std::string& reply_json) = 0;
    virtual void reject(std::uint64_t call_id, const std::string& error) = 0;
    virtual void send_event(const std::string& event, const std::string& payload_json) = 0;

    // The origin of the document in the main frame ("null" before the first one).
    virtual std::string current_origin() const = 0;

    // Runs `task` on the UI thread; callable from any thread.
    virtual void post(std::function<void()> task) = 0;

    virtual void show() = 0;
    virtual void load(const std::string& url) = 0;
};

// The origin ("scheme://host[:port]") of an absolute URL, lower-cased scheme and host; "null" when
// the URL has no host. Pure, for origin comparisons outside the toolkit.
std::string origin_of(std::string_view url);

// What the main frame does with a navigation to `url`.
enum class NavigationVerdict { allow, open_outside, refuse };
NavigationVerdict judge_main_frame_navigation(std::string_view url, const std::vector<std::string>& trusted_origins);

// What a frame inside the page does with a navigation to `url`: the application's own pages never
// show inside a frame, whoever's frame it is (frame-ancestors 'none', which a policy in a <meta>
// tag cannot say); anything else is left to the page's policy (frame-src).
NavigationVerdict judge_frame_navigation(std::string_view url, const std::vector<std::string>& trusted_origins);

}  // namespace velmara::webview
