/*
 * Builds the Qt menu bar from a MenuSpec and gives each normal item a handle that can enable it or
 * change its accelerator. Accelerator strings become Qt keys through qt_key and key_sequence.
 * build_qt_menu walks the submenus in order: it creates standard actions through one lambda, and
 * makes each normal item a QAction paired with a standby QShortcut on the window. QtMenuItem keeps
 * each pair in step, so that a chord is live on at most one of the two.
 */
#include "clients/desktop-app/shell/qt/qt_menu.hpp"

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QShortcut>

#include <map>

namespace velmara::shell {
namespace {

// Built from data and size, so a std::string holding zero bytes keeps its full length.
QString to_q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Anything not recognised, lowercase letters included, gives Key_unknown.
Qt::Key qt_key(const std::string& name) {
    if (name.size() == 1) {
        const char c = name[0];
        // Letters and digits are contiguous in Qt's key enum, so an offset is enough: "C" gives
        // Key_A + 2, which is Key_C.
        if (c >= 'A' && c <= 'Z') return static_cast<Qt::Key>(Qt::Key_A + (c - 'A'));
        if (c >= '0' && c <= '9') return static_cast<Qt::Key>(Qt::Key_0 + (c - '0'));
    }
    // Example: "F12" passes the first-digit check, stoi reads 12, and Key_F1 + 11 is Key_F12.
    if (name.size() >= 2 && name[0] == 'F' && name[1] >= '1' && name[1] <= '9')
        return static_cast<Qt::Key>(Qt::Key_F1 + std::stoi(name.substr(1)) - 1);
    // Built once, on the first call. Enter maps to the main Return key.
    static const std::map<std::string, Qt::Key, std::less<>> named = {
        {"Space", Qt::Key_Space},          {"Enter", Qt::Key_Return},
        {"Escape", Qt::Key_Escape},        {"Tab", Qt::Key_Tab},
        {"Backspace", Qt::Key_Backspace},  {"Delete", Qt::Key_Delete},
        {"Home", Qt::Key_Home},            {"End", Qt::Key_End},
        {"PageUp", Qt::Key_PageUp},        {"PageDown", Qt::Key_PageDown},
        {"ArrowUp", Qt::Key_Up},           {"ArrowDown", Qt::Key_Down},
        {"ArrowLeft", Qt::Key_Left},       {"ArrowRight", Qt::Key_Right},
        {"Comma", Qt::Key_Comma},          {"Period", Qt::Key_Period},
        {"Slash", Qt::Key_Slash},          {"Semicolon", Qt::Key_Semicolon},
        {"Quote", Qt::Key_Apostrophe},     {"BracketLeft", Qt::Key_BracketLeft},
        {"BracketRight", Qt::Key_BracketRight}, {"Backslash", Qt::Key_Backslash},
        {"Backquote", Qt::Key_QuoteLeft},  {"Minus", Qt::Key_Minus},
        {"Equal", Qt::Key_Equal},          {"Plus", Qt::Key_Plus},
    };
    auto found = named.find(name);
    return found == named.end() ? Qt::Key_unknown : found->second;
}

// A normal item. While it is disabled (a guarded item during a call) its accelerator still reaches
// the menu's handler, which refuses it and says why in the log, instead of passing to the page.
class QtMenuItem final : public MenuItem {
public:
    // Both pointers are QPointer, so once the objects are deleted they read null and the setters
    // return an error instead of touching them.
    QtMenuItem(QAction* action, QShortcut* while_disabled) : action_(action), while_disabled_(while_disabled) {}

    Status set_enabled(bool enabled) override {
        if (!action_ || !while_disabled_) return CoreError::actor("the menu item no longer exists");
        action_->setEnabled(enabled);
        sync();
        return ok_status();
    }
    Status set_accelerator(const std::optional<Accelerator>& accelerator) override {
        if (!action_ || !while_disabled_) return CoreError::actor("the menu item no longer exists");
        const auto keys = accelerator ? key_sequence(*accelerator) : QKeySequence();
        action_->setShortcut(keys);
        while_disabled_->setKey(keys);
        sync();
        return ok_status();
    }

private:
    // The standby shortcut is on only while the action is disabled and has a chord. At any moment
    // at most one of the two listens for the same keys, so Qt never finds them ambiguous.
    void sync() { while_disabled_->setEnabled(!action_->isEnabled() && !action_->shortcut().isEmpty()); }

    QPointer<QAction> action_;
    QPointer<QShortcut> while_disabled_;
};

// open() makes the box window-modal and returns at once; the box deletes itself when closed.
void show_about(QMainWindow& window, const AboutInfo& about) {
    // Name and version are HTML-escaped because the text is shown as rich text, with the bold tag.
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About ") + to_q(about.product_name),
                                QStringLiteral("<b>%1</b><br>Version %2")
                                    .arg(to_q(about.product_name).toHtmlEscaped(), to_q(about.version).toHtmlEscaped()),
                                QMessageBox::Ok, &window);
    box->setIconPixmap(window.windowIcon().pixmap(64, 64));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

}  // namespace

// Example: ctrl and shift set with key "K" give Ctrl+Shift+K. An unknown key name still yields a
// sequence, one holding Key_unknown.
QKeySequence key_sequence(const Accelerator& accelerator) {
    Qt::KeyboardModifiers modifiers;
    if (accelerator.ctrl) modifiers |= Qt::ControlModifier;
    if (accelerator.alt) modifiers |= Qt::AltModifier;
    if (accelerator.shift) modifiers |= Qt::ShiftModifier;
    if (accelerator.meta) modifiers |= Qt::MetaModifier;
    return QKeySequence(QKeyCombination(modifiers, qt_key(accelerator.key)));
}

// Returns handles only for normal items, in spec order; separators and standard items get none.
// The first unknown standard item stops the build with a contract error.
Result<std::vector<std::shared_ptr<MenuItem>>> build_qt_menu(QMainWindow& window, const MenuSpec& spec,
                                                             std::function<void(std::string_view)> on_item,
                                                             std::function<void(StandardItem)> on_edit) {
    auto* bar = window.menuBar();
    std::vector<std::shared_ptr<MenuItem>> items;
    // File and Window both hold Close Window: one action, so its shortcut is not ambiguous.
    QAction* close_window = nullptr;
    // Copied so that the About lambda keeps its own copy after spec is gone.
    const auto about = spec.about;
    // Each action is parented to its menu and connected with the window as context, so the
    // connection ends when the window is destroyed.
    const auto add = [&window](QMenu* menu, const QString& text, std::function<void()> run) {
        auto* action = new QAction(text, menu);
        QObject::connect(action, &QAction::triggered, &window, std::move(run));
        menu->addAction(action);
        return action;
    };
    const auto standard_action = [&](QMenu* menu, StandardItem item) -> QAction* {
        const auto edit = [on_edit, item] {
            if (on_edit) on_edit(item);
        };
        QAction* action = nullptr;
        switch (item) {
            case StandardItem::close_window:
                // Built on first use only and parented to the window, so a second mention in
                // another submenu adds this same action.
                if (!close_window) {
                    close_window = new QAction(QStringLiteral("Close Window"), &window);
                    close_window->setShortcuts(QKeySequence::Close);
                    QObject::connect(close_window, &QAction::triggered, &window, [&window] { window.close(); });
                }
                menu->addAction(close_window);
                return close_window;
            case StandardItem::undo:
                action = add(menu, QStringLiteral("Undo"), edit);
                action->setShortcuts(QKeySequence::Undo);
                return action;
            case StandardItem::redo:
                action = add(menu, QStringLiteral("Redo"), edit);
                action->setShortcuts(QKeySequence::Redo);
                return action;
            case StandardItem::cut:
                action = add(menu, QStringLiteral("Cut"), edit);
                action->setShortcuts(QKeySequence::Cut);
                return action;
            case StandardItem::copy:
                action = add(menu, QStringLiteral("Copy"), edit);
                action->setShortcuts(QKeySequence::Copy);
                return action;
            case StandardItem::paste:
                action = add(menu, QStringLiteral("Paste"), edit);
                action->setShortcuts(QKeySequence::Paste);
                return action;
            case StandardItem::select_all:
                action = add(menu, QStringLiteral("Select All"), edit);
                action->setShortcuts(QKeySequence::SelectAll);
                return action;
            case StandardItem::minimize:
                action = add(menu, QStringLiteral("Minimize"), [&window] { window.showMinimized(); });
                action->setShortcut(QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key_M)));
                return action;
            // Toggles: a maximized window is restored to normal size, and any other window is
            // maximized. It has no shortcut.
            case StandardItem::maximize:
                return add(menu, QStringLiteral("Maximize"), [&window] {
                    if (window.isMaximized())
                        window.showNormal();
                    else
                        window.showMaximized();
                });
            case StandardItem::about:
                return add(menu, QStringLiteral("About ") + to_q(about.product_name),
                           [&window, about] { show_about(window, about); });
        }
        return nullptr;
    };

    for (const auto& submenu : spec.submenus) {
        QMenu* menu = bar->addMenu(to_q(submenu.title));
        for (const auto& entry : submenu.entries) {
            switch (entry.kind) {
                case MenuEntry::Kind::separator: menu->addSeparator(); break;
                case MenuEntry::Kind::standard:
                    if (!standard_action(menu, entry.standard))
                        return CoreError::contract("unknown standard menu item");
                    break;
                case MenuEntry::Kind::item: {
                    // Copies the id and the callback, so the lambda does not depend on entry and
                    // can be shared by the action and the standby shortcut.
                    const auto report = [on_item, id = entry.id] {
                        if (on_item) on_item(id);
                    };
                    auto* action = add(menu, to_q(entry.text), report);
                    // Starts disabled and without keys; sync turns it on only when the item is
                    // disabled and has a chord.
                    auto* while_disabled = new QShortcut(&window);
                    while_disabled->setEnabled(false);
                    QObject::connect(while_disabled, &QShortcut::activated, &window, report);
                    auto item = std::make_shared<QtMenuItem>(action, while_disabled);
                    // The chord goes through the handle, so it lands on both the action and the
                    // shortcut and sync runs once. An item without an accelerator keeps empty
                    // keys.
                    if (entry.accelerator) (void)item->set_accelerator(entry.accelerator);
                    items.push_back(std::move(item));
                    break;
                }
            }
        }
    }
    return items;
}

}  // namespace velmara::shell
