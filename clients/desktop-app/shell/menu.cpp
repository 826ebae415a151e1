/*
 * Builds the application menu's spec, renders it through the given renderer and routes clicked
 * item ids to quit, guarded reload, force reload or shortcut bindings. build walks the spec in the
 * order the renderer returns handles, keeping the View item handles by action id in state_ and the
 * call-settled ones also in guarded_items, which apply_shortcut_bindings later changes with the
 * catalogue. The reload guard reads webview_call_active from state_, set from outside through
 * state(), and the native_call_live hook. The catalogue is held by reference and must outlive the
 * menu.
 */
#include "clients/desktop-app/shell/menu.hpp"

#include "clients/desktop-app/shell/display_text.hpp"
#include "clients/desktop-app/shell/shortcut_bindings.hpp"
#include "core/common/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace velmara::shell {
namespace {

// The texts a refused reload gives: logged and handed to the reload_refused hook.
constexpr std::string_view webview_call_reason = "webview reported an active call";
constexpr std::string_view native_call_reason = "native SIP call core has an active call";

MenuEntry standard(StandardItem item) {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::standard;
    entry.standard = item;
    return entry;
}

MenuEntry separator() {
    MenuEntry entry;
    entry.kind = MenuEntry::Kind::separator;
    return entry;
}

MenuEntry item(std::string id, std::string text, std::optional<Accelerator> accelerator) {
    MenuEntry entry;
    entry.id = std::move(id);
    entry.text = std::move(text);
    entry.accelerator = std::move(accelerator);
    return entry;
}

}  // namespace

std::string reload_refused_payload(std::string_view reason) {
    // Compact output with non-ASCII kept as is; the replace handler turns invalid UTF-8 into
    // U+FFFD instead of throwing. "busy" gives {"reason":"busy"}.
    return nlohmann::json{{"reason", std::string(reason)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<const ShortcutSnapshotAction*> view_menu_actions(const ShortcutSnapshot& catalogue) {
    std::vector<const ShortcutSnapshotAction*> actions;
    for (const auto& action : catalogue.actions)
        if (action.menu && action.menu->submenu == "view") actions.push_back(&action);
    // Actions A, B, C with orders 2, 1, 1 come out as B, C, A.
    std::stable_sort(actions.begin(), actions.end(),
                     [](const auto* a, const auto* b) { return a->menu->order < b->menu->order; });
    return actions;
}

std::vector<std::string_view> call_settled_action_ids(const ShortcutSnapshot& catalogue) {
    std::vector<std::string_view> ids;
    for (const auto& action : catalogue.actions)
        if (action.menu && action.guard == "call-settled") ids.push_back(action.id);
    return ids;
}

MenuSpec app_menu_spec(const ShortcutSnapshot& catalogue, const AboutInfo& about) {
    MenuSpec spec;
    spec.about = about;
    spec.submenus.push_back({"File",
                             {standard(StandardItem::close_window),
                              item(std::string(quit_menu_item_id), escape_menu_label("Quit " + about.product_name),
                                   std::nullopt)}});
    spec.submenus.push_back({"Edit",
                             {standard(StandardItem::undo), standard(StandardItem::redo), separator(),
                              standard(StandardItem::cut), standard(StandardItem::copy), standard(StandardItem::paste),
                              standard(StandardItem::select_all)}});
    Submenu view{"View", {}};
    for (const auto* action : view_menu_actions(catalogue)) {
        std::optional<Accelerator> accelerator;
        if (auto text = default_accelerator(*action, shortcut_platform)) {
            // A default the parser refuses leaves the item without an accelerator.
            if (auto parsed = parse_accelerator(*text); parsed.ok()) accelerator = std::move(parsed).value();
        }
        view.entries.push_back(item(action->id, escape_menu_label(action->label), std::move(accelerator)));
    }
    spec.submenus.push_back(std::move(view));
    spec.submenus.push_back({"Window",
                             {standard(StandardItem::minimize), standard(StandardItem::maximize),
                              standard(StandardItem::close_window)}});
    spec.submenus.push_back({"Help", {standard(StandardItem::about)}});
    return spec;
}

Result<std::unique_ptr<AppMenu>> AppMenu::build(const ShortcutSnapshot& catalogue, const AboutInfo& about,
                                                const MenuRenderer& render, MenuHooks hooks) {
    // Built with new since the constructor is private. The render callback captures the raw
    // pointer, so it is valid only while this AppMenu lives.
    std::unique_ptr<AppMenu> menu(new AppMenu(catalogue, app_menu_spec(catalogue, about), std::move(hooks)));
    auto* self = menu.get();
    auto made = render(menu->spec_, [self](std::string_view id) { self->on_menu_event(id); });
    // On failure the menu is destroyed here and the renderer's error returned.
    if (!made.ok()) return made.error();

    // The handles come in the MenuSpec's order; the View items are those whose ids are View actions.
    const auto guarded_ids = call_settled_action_ids(catalogue);
    // Only normal items get handles: File's close_window is standard, so handle 0 is Quit and the
    // View items start at 1.
    std::size_t handle = 0;
    for (const auto& submenu : menu->spec_.submenus) {
        for (const auto& entry : submenu.entries) {
            if (entry.kind != MenuEntry::Kind::item) continue;
            // Too few handles is a contract error; extra ones are ignored.
            if (handle >= made->size()) return CoreError::contract("the menu platform made fewer items than asked");
            auto& item = (*made)[handle++];
            // Non-View items still use up a handle, keeping the index aligned with the spec.
            if (submenu.title != "View") continue;
            if (std::find(guarded_ids.begin(), guarded_ids.end(), entry.id) != guarded_ids.end())
                menu->state_.guarded_items.push_back(item);
            // With duplicate ids the later handle wins here, while guarded_items keeps both.
            menu->state_.items.insert_or_assign(entry.id, item);
        }
    }
    return menu;
}

std::optional<std::string> AppMenu::reload_refusal() const {
    // The page's report is checked first, so its reason wins when both calls are live.
    if (state_.webview_call_active) return std::string(webview_call_reason);
    // A missing hook counts as no native call.
    if (hooks_.native_call_live && hooks_.native_call_live()) return std::string(native_call_reason);
    return std::nullopt;
}

void AppMenu::on_menu_event(std::string_view item_id) {
    sequence_.assert_here();
    // Any other id is ignored.
    if (item_id == quit_menu_item_id) {
        if (hooks_.quit) hooks_.quit();
    } else if (item_id == reload_item_id) {
        if (auto reason = reload_refusal()) {
            log::warn(menu_log_target, "ignoring View \xE2\x86\x92 Reload while a call is active", {{"reason", *reason}});
            if (hooks_.reload_refused) hooks_.reload_refused(*reason);
            return;
        }
        reload_frontend("View \xE2\x86\x92 Reload");
    } else if (item_id == force_reload_item_id) {
        log::warn(menu_log_target,
                  "force-reloading desktop frontend (View \xE2\x86\x92 Force Reload); mid-call guard bypassed");
        reload_frontend("View \xE2\x86\x92 Force Reload");
    }
}

void AppMenu::reload_frontend(std::string_view via) {
    sequence_.assert_here();
    // Without a reload hook the request is only logged.
    if (!hooks_.reload) {
        log::error(menu_log_target, "cannot reload desktop frontend: main window missing", {{"label", "main"}});
        return;
    }
    log::info(menu_log_target, "reloading desktop frontend", {{"via", std::string(via)}});
    auto reloaded = hooks_.reload();
    // A failed reload is only logged; nothing reaches the page.
    if (!reloaded.ok())
        log::error(menu_log_target, "failed to reload desktop frontend", {{"error", reloaded.error().detail}});
}

std::optional<std::string> AppMenu::apply_shortcut_bindings(std::string_view arguments_json) {
    sequence_.assert_here();
    auto bindings = decode_binding_requests(arguments_json);
    // An undecodable argument changes nothing; its error detail is returned as the command's text.
    if (!bindings.ok()) return bindings.error().detail;
    return apply_shortcut_bindings(bindings.value());
}

// This overload does not check the sequence itself.
std::optional<std::string> AppMenu::apply_shortcut_bindings(const std::vector<BindingRequest>& bindings) {
    return shell::apply_shortcut_bindings(catalogue_, state_, bindings);
}

}  // namespace velmara::shell
