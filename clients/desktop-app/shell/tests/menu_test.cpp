/*
 * Exercises the application menu end to end. The fixture builds an AppMenu from the shortcut
 * catalogue through a fake builder, which makes one FakeMenuItem per item entry and keeps the
 * click handler. Tests then call that handler or apply_shortcut_bindings, and check the spec, the
 * item handles, the hooks fired and the captured log lines. Fields such as catalogue and
 * have_window must be set before build(). native_live and reload_result are read on each hook
 * call, so they can also change afterwards. item() and on_item only work after build().
 */
#include "clients/desktop-app/shell/menu.hpp"

#include "clients/desktop-app/shell/shortcut_bindings.hpp"
#include "core/common/log.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

// Stands in for a native menu item: it keeps the last enabled flag and accelerator it was given,
// and while fails is set both setters return an error and leave the fields as they were, which is
// how the tests model an item that is already gone.
class FakeMenuItem final : public MenuItem {
public:
    bool enabled = true;
    std::optional<Accelerator> accelerator;
    bool fails = false;

    Status set_enabled(bool value) override {
        if (fails) return CoreError::actor("the menu item no longer exists");
        enabled = value;
        return ok_status();
    }
    Status set_accelerator(const std::optional<Accelerator>& value) override {
        if (fails) return CoreError::actor("the menu item no longer exists");
        accelerator = value;
        return ok_status();
    }
};

// The first flag is the CmdOrCtrl modifier and the third is Shift, as the binding cases show,
// where CmdOrCtrl+R gives ctrl("R") and CmdOrCtrl+Shift+R gives ctrl("R", true).
Accelerator ctrl(std::string key, bool shift = false) { return Accelerator{true, false, shift, false, std::move(key)}; }

// The records from `from` on as log lines: "WARN target: message name=value".
std::vector<std::string> lines_of(const log::Capture& capture, std::size_t from = 0) {
    std::vector<std::string> out;
    // Records are copied once and reading starts at from, so only what was logged after that index
    // counts; a from at or past the end yields an empty list.
    const auto records = capture.records();
    for (std::size_t i = from; i < records.size(); ++i) {
        const auto& r = records[i];
        // Any level other than warn or error is written as INFO, so the expected lines can tell
        // only those three apart.
        std::string line = r.level == log::Level::warn ? "WARN " : r.level == log::Level::error ? "ERROR " : "INFO ";
        line += r.target + ": " + r.message;
        // Fields follow in record order, so a record with message m and one field via=X reads
        // "INFO target: m via=X".
        for (const auto& f : r.fields) line += " " + f.name + "=" + f.value;
        out.push_back(line);
    }
    return out;
}

struct MenuFixture : ::testing::Test {
    // Starts from the real catalogue; tests that edit its actions must do so before build(), which
    // hands it to AppMenu::build.
    ShortcutSnapshot catalogue = shortcut_snapshot();
    // Every handle the fake builder made, in the order it met item entries: File's quit item
    // first, then the View entries in View order.
    std::vector<std::shared_ptr<FakeMenuItem>> made;
    // The click handler the menu gave the builder; calling it with an id stands for a click on
    // that item.
    std::function<void(std::string_view)> on_item;
    int quits = 0;
    int reloads = 0;
    std::vector<std::string> refusals;
    // Read only in build(): when false, hooks.reload stays unset, and a reload is then logged as a
    // missing main window.
    bool have_window = true;
    bool native_live = false;
    Status reload_result = ok_status();
    std::unique_ptr<AppMenu> menu;
    log::Capture capture;

    void build() {
        MenuHooks hooks;
        hooks.quit = [this] { ++quits; };
        if (have_window)
            hooks.reload = [this] {
                ++reloads;
                return reload_result;
            };
        // Asked on each click, so a test can change native_live after build() and the guard sees
        // the new value.
        hooks.native_call_live = [this] { return native_live; };
        hooks.reload_refused = [this](std::string_view reason) { refusals.emplace_back(reason); };
        // The builder is handed the finished spec and the click handler, and returns one handle
        // per item entry in spec order; the tests then expect state().items and guarded_items to
        // hold these very handles by position, such as made[1] for view.reload.
        auto built = AppMenu::build(
            catalogue, {"Velmara", "0.34.0"},
            [this](const MenuSpec& spec, std::function<void(std::string_view)> handler)
                -> Result<std::vector<std::shared_ptr<MenuItem>>> {
                on_item = std::move(handler);
                std::vector<std::shared_ptr<MenuItem>> handles;
                for (const auto& submenu : spec.submenus)
                    for (const auto& entry : submenu.entries)
                        if (entry.kind == MenuEntry::Kind::item) {
                            made.push_back(std::make_shared<FakeMenuItem>());
                            // Starting each fake from its entry's accelerator lets the binding
                            // tests begin from the catalogue defaults, for example ctrl("R") on
                            // view.reload.
                            made.back()->accelerator = entry.accelerator;
                            handles.push_back(made.back());
                        }
                return handles;
            },
            std::move(hooks));
        // An ASSERT inside a helper returns only from build(); the test body goes on with menu
        // left empty.
        ASSERT_TRUE(built.ok());
        menu = std::move(built).value();
    }
    // The downcast holds because every handle came from make_shared<FakeMenuItem>; at() throws for
    // an id the menu did not record.
    FakeMenuItem& item(const std::string& id) { return static_cast<FakeMenuItem&>(*menu->state().items.at(id)); }
    std::vector<std::string> lines() const { return lines_of(capture); }
    std::optional<std::string> bind(const std::string& bindings_json) {
        // Wraps a bindings array in the command's argument object, so bind("[]") sends
        // {"bindings": []}.
        return menu->apply_shortcut_bindings(R"({"bindings": )" + bindings_json + "}");
    }
};

TEST_F(MenuFixture, TheMenuHasFileEditViewWindowAndHelpWithTheCataloguesViewItems) {
    build();
    const auto& spec = menu->spec();
    using K = MenuEntry::Kind;
    const auto standard = [](StandardItem s) {
        MenuEntry e;
        e.kind = K::standard;
        e.standard = s;
        return e;
    };
    const auto item = [](std::string id, std::string text, std::optional<Accelerator> a) {
        MenuEntry e;
        e.id = std::move(id);
        e.text = std::move(text);
        e.accelerator = std::move(a);
        return e;
    };
    MenuEntry separator;
    separator.kind = K::separator;
    // File, Edit, Window and Help are fixed; only View comes from the catalogue, here its two
    // default reload actions.
    const std::vector<Submenu> expected = {
        {"File", {standard(StandardItem::close_window), item("app.quit", "Quit Velmara", std::nullopt)}},
        {"Edit",
         {standard(StandardItem::undo), standard(StandardItem::redo), separator, standard(StandardItem::cut),
          standard(StandardItem::copy), standard(StandardItem::paste), standard(StandardItem::select_all)}},
        {"View",
         {item("view.reload", "Reload", ctrl("R")), item("view.force-reload", "Force Reload", ctrl("R", true))}},
        {"Window",
         {standard(StandardItem::minimize), standard(StandardItem::maximize), standard(StandardItem::close_window)}},
        {"Help", {standard(StandardItem::about)}},
    };
    EXPECT_EQ(spec.submenus, expected);
    EXPECT_EQ(spec.about, (AboutInfo{"Velmara", "0.34.0"}));
    // Three item entries exist, app.quit, view.reload and view.force-reload, made in that order;
    // standard entries get no handle.
    ASSERT_EQ(made.size(), 3u);
    // Only view.reload is in the guarded list, and app.quit is in neither guarded_items nor items.
    ASSERT_EQ(menu->state().guarded_items.size(), 1u);
    EXPECT_EQ(menu->state().guarded_items[0], made[1]);
    EXPECT_EQ(menu->state().items.size(), 2u);
    EXPECT_EQ(menu->state().items.at("view.reload"), made[1]);
    EXPECT_EQ(menu->state().items.at("view.force-reload"), made[2]);
    // A freshly built menu starts with no page call marked active.
    EXPECT_FALSE(menu->state().webview_call_active);
}

TEST_F(MenuFixture, ViewItemsFollowTheirMenuOrderAndKeepCatalogueOrderOnTies) {
    // Makes a catalogue action whose label is derived from its id; a fourth argument fills only
    // the first slot of the defaults, which is where the menu takes its accelerator from.
    const auto action = [](std::string id, std::optional<ShortcutMenu> place, std::optional<std::string> guard = {},
                           std::optional<std::string> all = {}) {
        ShortcutSnapshotAction a;
        a.id = id;
        a.label = "Label " + id;
        a.owner = "shell";
        a.guard = std::move(guard);
        a.menu = std::move(place);
        if (all) a.defaults = ShortcutDefaults{all, std::nullopt, std::nullopt, std::nullopt};
        return a;
    };
    // View positions, traced: a at 0 (catalogue index 6) comes first, then the tie at 1 keeps
    // catalogue order, a (index 1) before b (index 3), then c at 2, and top at 4294967295 last;
    // none has no place, elsewhere sits in file and tools in View, so all three are left out.
    catalogue.actions = {
        action("c", ShortcutMenu{"view", 2}, "call-settled", "CmdOrCtrl+Foo"),  // a default the parser refuses
        action("a", ShortcutMenu{"view", 1}),
        action("none", std::nullopt, "call-settled"),
        action("b", ShortcutMenu{"view", 1}, "call-settled", "Alt+F4"),
        action("elsewhere", ShortcutMenu{"file", 0}),
        action("top", ShortcutMenu{"view", 4294967295u}),
        action("a", ShortcutMenu{"view", 0}),
        action("tools", ShortcutMenu{"View", 0}),  // the submenu is compared exactly
    };
    std::vector<std::string> order;
    for (const auto* a : view_menu_actions(catalogue)) order.push_back(a->id);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a", "b", "c", "top"}));
    // Guarded ids come in catalogue order, c before b, although View order puts b first; none
    // carries the guard but has no menu place and is not listed.
    EXPECT_EQ(call_settled_action_ids(catalogue), (std::vector<std::string_view>{"c", "b"}));

    // Indices into made after this build: 0 app.quit, 1 and 2 the two a entries, 3 b, 4 c, 5 top.
    build();
    const auto& view = menu->spec().submenus[2];
    ASSERT_EQ(view.entries.size(), 5u);
    EXPECT_EQ(view.entries[2].text, "Label b");
    // Alt+F4 parses to the second flag plus the key F4, so that flag is Alt.
    EXPECT_EQ(view.entries[2].accelerator, (Accelerator{false, true, false, false, "F4"}));
    // c's default CmdOrCtrl+Foo does not parse; the entry is still built, only without an
    // accelerator.
    EXPECT_EQ(view.entries[3].accelerator, std::nullopt);
    // made: app.quit, then the View items in View order.
    EXPECT_EQ(menu->state().guarded_items, (std::vector<std::shared_ptr<MenuItem>>{made[3], made[4]}));
    EXPECT_EQ(menu->state().items.at("a"), made[2]);  // of two actions with one id, the later item
}

TEST_F(MenuFixture, AnEmptyViewMenuStaysBetweenEditAndWindow) {
    // With no actions, the View submenu is still emitted at index 2, between Edit and Window, with
    // no entries.
    catalogue.actions.clear();
    build();
    ASSERT_EQ(menu->spec().submenus.size(), 5u);
    EXPECT_EQ(menu->spec().submenus[2].title, "View");
    EXPECT_TRUE(menu->spec().submenus[2].entries.empty());
}

TEST_F(MenuFixture, LabelsShowTheirAmpersands) {
    // The test relies on the default catalogue's first action being the first View entry.
    catalogue.actions[0].label = "Save & Reload";
    build();
    // A single & is doubled in item text so the menu shows it literally; the name in the about
    // pair is doubled the same way inside the quit item's text.
    EXPECT_EQ(menu->spec().submenus[2].entries[0].text, "Save && Reload");
    auto spec = app_menu_spec(catalogue, {"V&Co", "1"});
    EXPECT_EQ(spec.submenus[0].entries[1].text, "Quit V&&Co");
}

TEST_F(MenuFixture, ReloadIsRefusedWhileACallIsLiveInThePageOrInTheNativeCore) {
    build();
    struct Case {
        bool webview;
        bool native;
        std::vector<std::string> log;
        int reloads;
        // What the page is told, so that it can say why.
        std::vector<std::string> refusals;
    };
    // The page flag is checked before the native one: with both set, the reason is the page's, and
    // the native reason shows only when the page flag is clear.
    const Case cases[] = {
        {false, false, {"INFO desktop_app_lib::menu: reloading desktop frontend via=View \xE2\x86\x92 Reload"}, 1, {}},
        {true, false,
         {"WARN desktop_app_lib::menu: ignoring View \xE2\x86\x92 Reload while a call is active reason=webview reported "
          "an active call"},
         0,
         {"webview reported an active call"}},
        {true, true,
         {"WARN desktop_app_lib::menu: ignoring View \xE2\x86\x92 Reload while a call is active reason=webview reported "
          "an active call"},
         0,
         {"webview reported an active call"}},
        {false, true,
         {"WARN desktop_app_lib::menu: ignoring View \xE2\x86\x92 Reload while a call is active reason=native SIP call "
          "core has an active call"},
         0,
         {"native SIP call core has an active call"}},
    };
    for (const auto& c : cases) {
        // Only records logged from here on are compared, so each case sees just the lines from its
        // own click.
        const auto from = capture.records().size();
        reloads = 0;
        refusals.clear();
        // The page's call flag is written straight into the menu state, while native_live reaches
        // the menu through the hook.
        menu->state().webview_call_active = c.webview;
        native_live = c.native;
        on_item("view.reload");
        EXPECT_EQ(lines_of(capture, from), c.log);
        EXPECT_EQ(reloads, c.reloads);
        EXPECT_EQ(refusals, c.refusals);
    }
    // The refusal reason reaches the page as a JSON object with a single reason field.
    EXPECT_EQ(reload_refused_payload("webview reported an active call"), R"({"reason":"webview reported an active call"})");
}

TEST_F(MenuFixture, ForceReloadBypassesTheGuardWithItsWarning) {
    build();
    // Both guards are set, yet force reload still calls the reload hook once, after its warning
    // line.
    menu->state().webview_call_active = true;
    native_live = true;
    on_item("view.force-reload");
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "WARN desktop_app_lib::menu: force-reloading desktop frontend (View \xE2\x86\x92 Force "
                           "Reload); mid-call guard bypassed",
                           "INFO desktop_app_lib::menu: reloading desktop frontend via=View \xE2\x86\x92 Force Reload"}));
}

TEST_F(MenuFixture, AReloadWithoutWindowOrThatFailsIsLogged) {
    // A failing reload hook is logged as an error carrying the hook's message in the error field.
    reload_result = CoreError::actor("the page is gone");
    build();
    on_item("view.reload");
    EXPECT_EQ(lines().back(), "ERROR desktop_app_lib::menu: failed to reload desktop frontend error=the page is gone");
    // The old menu is dropped and made is cleared, so the rebuilt menu's handles start again at
    // index 0.
    menu.reset();
    have_window = false;
    made.clear();
    build();
    // Without a reload hook, the click is logged as an error naming the main window label, and
    // nothing is reloaded.
    on_item("view.reload");
    EXPECT_EQ(lines().back(), "ERROR desktop_app_lib::menu: cannot reload desktop frontend: main window missing label=main");
}

TEST_F(MenuFixture, QuitQuitsAndOtherIdsDoNothing) {
    build();
    on_item("app.quit");
    EXPECT_EQ(quits, 1);
    // Ids match exactly: a tray id, a different case, an id with no menu item, the empty id and a
    // standard item's name all do nothing and log nothing.
    for (const char* id : {"tray.quit", "View.Reload", "settings.shortcuts", "", "close_window"}) on_item(id);
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(reloads, 0);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(MenuFixture, BindingsSetAndRemoveTheViewItemsAccelerators) {
    build();
    struct Case {
        std::string bindings;
        std::optional<std::string> reply;
        std::optional<Accelerator> reload;
        std::optional<Accelerator> force_reload;
    };
    // Cases run in order on one menu, so each expected state carries over from the case before; a
    // reply of nullopt means success.
    const Case cases[] = {
        {R"([{"id": "view.reload", "accelerator": null}, {"id": "view.force-reload", "accelerator": null}])",
         std::nullopt, std::nullopt, std::nullopt},
        {R"([{"id": "view.reload", "accelerator": "CmdOrCtrl+R"}])", std::nullopt, ctrl("R"), std::nullopt},
        {R"([{"id": "app.omnibar", "accelerator": "CmdOrCtrl+K"}, {"id": "settings.shortcuts"}])", std::nullopt,
         ctrl("R"), std::nullopt},
        {R"([{"id": "view.reload", "accelerator": "CmdOrCtrl+Shift+R"}, {"id": "view.zoom", "accelerator": null}])",
         "unknown shortcut id 'view.zoom'", ctrl("R"), std::nullopt},
        {R"([{"id": "View.Reload", "accelerator": null}])", "unknown shortcut id 'View.Reload'", ctrl("R"), std::nullopt},
        {R"([{"id": "view.force-reload", "accelerator": "F5"}, {"id": "view.reload", "accelerator": "CmdOrCtrl+Foo"}])",
         "invalid accelerator for 'view.reload': CmdOrCtrl+Foo (unknown key name \"Foo\")", ctrl("R"), std::nullopt},
        {R"([{"id": "view.reload", "accelerator": "CmdOrCtrl++R"}])",
         "invalid accelerator for 'view.reload': CmdOrCtrl++R (an empty part)", ctrl("R"), std::nullopt},
        {R"([{"id": "view.reload", "accelerator": "R+Shift"}])",
         "invalid accelerator for 'view.reload': R+Shift (modifiers must come first and exactly one key last)",
         ctrl("R"), std::nullopt},
        {"[]", std::nullopt, ctrl("R"), std::nullopt},
        {R"([["view.force-reload", "CmdOrCtrl+Shift+R"]])", std::nullopt, ctrl("R"), ctrl("R", true)},
        {R"([{"id": "view.reload"}])", std::nullopt, std::nullopt, ctrl("R", true)},
        // The same id twice: the later one wins.
        {R"([{"id": "view.reload", "accelerator": "F5"}, {"id": "view.reload", "accelerator": "alt+f5"}])",
         std::nullopt, Accelerator{false, true, false, false, "F5"}, ctrl("R", true)},
    };
    // A refused request changes nothing, even when its earlier entries were valid: the view.zoom
    // case asks for CmdOrCtrl+Shift+R first, yet view.reload keeps ctrl("R"). Known ids without a
    // menu item, like app.omnibar, are accepted and ignored. A missing accelerator removes the one
    // set, the two-element array form is accepted, and lowercase alt+f5 parses.
    for (const auto& c : cases) {
        EXPECT_EQ(bind(c.bindings), c.reply) << c.bindings;
        EXPECT_EQ(item("view.reload").accelerator, c.reload) << c.bindings;
        EXPECT_EQ(item("view.force-reload").accelerator, c.force_reload) << c.bindings;
    }
    EXPECT_TRUE(item("view.reload").enabled);  // only accelerators change
    EXPECT_TRUE(capture.records().empty());     // failures go to the page only
}

TEST_F(MenuFixture, BindingArgumentsAreReadStrictly) {
    build();
    // Every argument error carries this prefix, except a body that is not valid JSON at all, which
    // gets a shorter prefix without `bindings`.
    const std::string prefix = "invalid args `bindings` for command `apply_shortcut_bindings`: ";
    struct Case {
        std::string arguments;
        std::string reply;
    };
    // A top-level array is reported like {} as a missing key, and an array inside bindings must
    // have exactly two elements: the id, then the accelerator.
    const Case cases[] = {
        {"{}", prefix + "command apply_shortcut_bindings missing required key bindings"},
        {R"({"bindings": null})", prefix + "invalid type: null, expected a sequence"},
        {R"({"bindings": [{"accelerator": null}]})", prefix + "missing field `id`"},
        {R"({"bindings": [{"id": "view.reload", "id": "view.reload"}]})", prefix + "duplicate field `id`"},
        {R"({"bindings": [{"id": "view.reload", "accelerator": 5}]})",
         prefix + "invalid type: integer `5`, expected a string"},
        {R"({"bindings": [["view.reload"]]})", prefix + "invalid length 1, expected struct BindingRequest with 2 elements"},
        {R"({"bindings": [["view.reload", null, 1]]})", prefix + "invalid length 3, expected fewer elements in array"},
        {R"({"bindings": ["view.reload"]})",
         prefix + "invalid type: string \"view.reload\", expected struct BindingRequest"},
        {"[]", "invalid args `bindings` for command `apply_shortcut_bindings`: command apply_shortcut_bindings missing "
               "required key bindings"},
        {"{", "invalid args for command `apply_shortcut_bindings`: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(menu->apply_shortcut_bindings(c.arguments), c.reply) << c.arguments;
    // None of the refused calls touched the item, so it still holds its catalogue default.
    EXPECT_EQ(item("view.reload").accelerator, ctrl("R"));
    // Unknown keys are skipped.
    EXPECT_EQ(bind(R"([{"id": "view.reload", "accelerator": null, "chord": "x"}])"), std::nullopt);
    EXPECT_EQ(item("view.reload").accelerator, std::nullopt);
}

TEST_F(MenuFixture, AnItemThatCannotChangeStopsTheBindingsAfterIt) {
    build();
    // Bindings are applied in order and stop at the first item that fails: view.reload takes F5,
    // the force reload entry fails, and the later F6 for view.reload is never applied, while the
    // F5 already set stays.
    item("view.force-reload").fails = true;
    EXPECT_EQ(bind(R"([{"id": "view.reload", "accelerator": "F5"}, {"id": "view.force-reload", "accelerator": null},
                      {"id": "view.reload", "accelerator": "F6"}])"),
              "the menu item no longer exists");
    // F5 alone carries no modifier, so all four flags are false.
    EXPECT_EQ(item("view.reload").accelerator, (Accelerator{false, false, false, false, "F5"}));
}

}  // namespace
}  // namespace velmara::shell
