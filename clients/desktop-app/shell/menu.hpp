#pragma once
// The application menu: File, Edit, View (built from the shortcut catalogue), Window and Help; the
// reload guard that refuses View > Reload while a call is live, in the page or in the native call
// core; the reload itself; and the page's shortcut bindings, which set or remove the accelerators
// of the View items. Free of any toolkit: shell/qt/ makes the menu and carries out its items.
// Runs on the event-loop thread, with the shell that sets its guard; debug builds check it.

#include "clients/desktop-app/shell/accelerator.hpp"
#include "clients/desktop-app/shell/shortcuts.hpp"
#include "core/common/error.hpp"
#include "core/common/sequence_checker.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::shell {

struct BindingRequest;

inline constexpr std::string_view menu_log_target = "desktop_app_lib::menu";
inline constexpr std::string_view quit_menu_item_id = "app.quit";
inline constexpr std::string_view reload_item_id = "view.reload";
inline constexpr std::string_view force_reload_item_id = "view.force-reload";
// Tells the page that View > Reload was refused, so that the person hears why: {"reason":"..."}.
inline constexpr std::string_view reload_refused_event = "reload-refused";

// The payload of "reload-refused".
std::string reload_refused_payload(std::string_view reason);

// Items the platform carries out itself; their clicks never reach on_menu_event.
enum class StandardItem { close_window, undo, redo, cut, copy, paste, select_all, minimize, maximize, about };

struct MenuEntry {
    enum class Kind { item, standard, separator };
    Kind kind = Kind::item;
    std::string id;    // item: what its events carry
    std::string text;  // item: as the menu takes it ("&" marks an access key, "&&" shows one)
    std::optional<Accelerator> accelerator;
    StandardItem standard = StandardItem::about;  // standard: which one

    bool operator==(const MenuEntry&) const = default;
};

struct Submenu {
    std::string title;
    std::vector<MenuEntry> entries;

    bool operator==(const Submenu&) const = default;
};

// What the About item shows.
struct AboutInfo {
    std::string product_name;
    std::string version;

    bool operator==(const AboutInfo&) const = default;
};

struct MenuSpec {
    std::vector<Submenu> submenus;  // File, Edit, View, Window, Help
    AboutInfo about;

    bool operator==(const MenuSpec&) const = default;
};

// A normal item, once made. Changes are carried out on the event-loop thread.
class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual Status set_enabled(bool enabled) = 0;
    // None removes the item's accelerator.
    virtual Status set_accelerator(const std::optional<Accelerator>& accelerator) = 0;
};

// Makes the menu on the platform; the handles of its normal items, in the MenuSpec's order (submenu by
// submenu). `on_item` receives the id of every normal item the user clicks or whose accelerator is
// pressed.
using MenuRenderer = std::function<Result<std::vector<std::shared_ptr<MenuItem>>>(
    const MenuSpec& spec, std::function<void(std::string_view item_id)> on_item)>;

// Shared by the menu, the page's reports (the guard and the guarded items) and the bindings.
struct ShortcutMenuState {
    // The View items whose action is guarded by "call-settled", in View order.
    std::vector<std::shared_ptr<MenuItem>> guarded_items;
    // Every View item by its action id (of two actions with one id, the later one's item).
    std::map<std::string, std::shared_ptr<MenuItem>, std::less<>> items;
    // The page's last reported callActive.
    bool webview_call_active = false;
};

// The catalogue actions placed in the View menu, by their menu order (stable: equal orders keep
// the catalogue's order).
std::vector<const ShortcutSnapshotAction*> view_menu_actions(const ShortcutSnapshot& catalogue);
// Ids of the actions with a menu item whose guard is "call-settled", in catalogue order.
std::vector<std::string_view> call_settled_action_ids(const ShortcutSnapshot& catalogue);

// The menu tree. View items take the action's label and its default accelerator for this platform
// (none when the text does not parse).
MenuSpec app_menu_spec(const ShortcutSnapshot& catalogue, const AboutInfo& about);

struct MenuHooks {
    std::function<void()> quit;  // quit_app with "menu"
    // Reloads the document the main window shows; none: there is no main window.
    std::function<Status()> reload;
    // Whether the native call core is in a live state (dialling, ringing, connected, held); none or
    // false when there is no call core.
    std::function<bool()> native_call_live;
    // Hands a refused reload's reason to the page ("reload-refused"); the page says it.
    std::function<void(std::string_view reason)> reload_refused;
};

class AppMenu {
public:
    // Makes the menu from the catalogue; the renderer's error when the platform fails.
    static Result<std::unique_ptr<AppMenu>> build(const ShortcutSnapshot& catalogue, const AboutInfo& about,
                                                  const MenuRenderer& render, MenuHooks hooks);

    // A click of a normal item or its accelerator, by item id.
    void on_menu_event(std::string_view item_id);
    // `via` names what asked: "View → Reload", "View → Force Reload".
    void reload_frontend(std::string_view via);

    // The command `apply_shortcut_bindings` with the page's argument object; its error text, or none.
    std::optional<std::string> apply_shortcut_bindings(std::string_view arguments_json);
    std::optional<std::string> apply_shortcut_bindings(const std::vector<BindingRequest>& bindings);

    ShortcutMenuState& state() { return state_; }
    const MenuSpec& spec() const { return spec_; }

private:
    AppMenu(const ShortcutSnapshot& catalogue, MenuSpec spec, MenuHooks hooks)
        : catalogue_(catalogue), spec_(std::move(spec)), hooks_(std::move(hooks)) {}
    std::optional<std::string> reload_refusal() const;

    const ShortcutSnapshot& catalogue_;
    MenuSpec spec_;
    MenuHooks hooks_;
    ShortcutMenuState state_;
    SequenceChecker sequence_;
};

}  // namespace velmara::shell
