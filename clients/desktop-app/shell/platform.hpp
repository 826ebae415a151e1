#pragma once
// What the shell drives on the desktop, as small interfaces: the main window, the tray icon and the
// notifications. shell/qt/ implements them on Qt and D-Bus; tests use fakes. Every operation may
// fail; the shell logs or ignores failures as each behaviour says, and none reaches the page.

#include "core/common/error.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::shell {

enum class Attention { critical, none };

// The window labelled "main".
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual Status hide() = 0;
    virtual Status show() = 0;
    virtual Status minimise() = 0;
    virtual Status unminimise() = 0;
    virtual Status set_focus() = 0;
    virtual Result<bool> is_visible() const = 0;
    virtual Result<bool> is_minimised() const = 0;
    virtual Result<bool> is_focused() const = 0;
    // critical: the window asks for the user's attention until it is brought forward; none: stop.
    virtual Status request_attention(Attention kind) = 0;
};

struct TrayMenuEntry {
    enum class Kind { item, separator };
    Kind kind = Kind::item;
    std::string id;
    std::string text;  // as the menu takes it: "&" marks an access key, "&&" shows one ampersand
    bool enabled = true;

    bool operator==(const TrayMenuEntry&) const = default;
};

struct TrayIconSpec {
    std::string id;  // "main"
    std::string tooltip;
    std::vector<TrayMenuEntry> menu;
    bool menu_on_left_click = false;
};

enum class TrayIconEvent { left_click_released, other };

struct TrayHandlers {
    std::function<void(std::string_view item_id)> on_menu_item;
    std::function<void(TrayIconEvent event)> on_icon;
};

// The icon in the notification area, once built.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual Status set_item_text(std::string_view item_id, const std::string& text) = 0;
    virtual Status set_tooltip(const std::string& tooltip) = 0;
    virtual void set_visible(bool visible) = 0;
    // Whether the user can reach the program through the icon now: it is visible and a tray host
    // (a panel that shows it) is there.
    virtual bool usable() const = 0;
};

// Builds the icon; fails when the desktop has no tray to put it in.
using TrayBuilder = std::function<Result<std::unique_ptr<TrayIcon>>(const TrayIconSpec& spec, TrayHandlers handlers)>;

// A notification is known by its group and tag; showing another with the same key replaces it.
struct NotificationKey {
    std::string group;
    std::string tag;

    auto operator<=>(const NotificationKey&) const = default;
};

struct NotificationAction {
    std::string key;  // "default" is a click on the notification itself
    std::string label;

    bool operator==(const NotificationAction&) const = default;
};

struct Notification {
    NotificationKey key;
    std::string summary;
    std::string body;  // plain text; the notifier escapes it for servers that read markup
    std::vector<NotificationAction> actions;
    std::string desktop_entry;            // the program's desktop entry, so the desktop can name it
    std::optional<std::uint8_t> urgency;  // 0 low, 1 normal, 2 critical; none: the server's default
    bool suppress_sound = false;
    std::int32_t expire_timeout_ms = -1;  // -1: the server's default, 0: never
};

struct NotificationCallbacks {
    std::function<void()> shown;                                // the server took it
    std::function<void(const std::string& error)> failed;      // it could not be shown
    std::function<void(const std::string& action_key)> action;  // the user chose an action
};

// Desktop notifications. Calls never wait for the notification server.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void show(Notification notification, NotificationCallbacks callbacks) = 0;
    // Takes the notification off the screen and out of the server's history; nothing when none is
    // shown under the key.
    virtual void close(const NotificationKey& key) = 0;
};

}  // namespace velmara::shell
