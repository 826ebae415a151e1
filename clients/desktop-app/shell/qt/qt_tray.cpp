/*
 * Puts the application's icon and menu in the system tray and judges whether a tray host still
 * shows them. QtTray builds the menu from the spec, keeps each item's action by id for later text
 * changes, and reports clicks to its handlers. TrayHostMonitor, owned by the tray, reads the
 * StatusNotifier watcher over D-Bus and keeps flags that usable() combines with the icon's own
 * visibility.
 */
#include "clients/desktop-app/shell/qt/qt_tray.hpp"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTextDocument>

#include <map>

namespace velmara::shell {
namespace {

const QString watcher_service = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcher_path = QStringLiteral("/StatusNotifierWatcher");
const QString watcher_interface = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int query_timeout_ms = 5000;

QString to_q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Follows whether a StatusNotifier host shows items: the watcher's name on the bus, its host
// signals, and its IsStatusNotifierHostRegistered property, read asynchronously.
class TrayHostMonitor final : public QObject {
    Q_OBJECT

public:
    TrayHostMonitor() : bus_(QDBusConnection::sessionBus()) {
        // Without a session bus, no watcher or query is set up; answered_ then stays false and the
        // host counts as available.
        if (!bus_.isConnected()) return;
        auto* names = new QDBusServiceWatcher(watcher_service, bus_,
                                              QDBusServiceWatcher::WatchForRegistration |
                                                  QDBusServiceWatcher::WatchForUnregistration,
                                              this);
        connect(names, &QDBusServiceWatcher::serviceRegistered, this, [this] { query(); });
        // Losing the watcher's name clears both flags at once, without a query.
        connect(names, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            watcher_present_ = false;
            host_registered_ = false;
        });
        // These connections are made by slot name, which is why query is a slot and the file
        // includes its moc output.
        for (const auto* signal : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered"})
            bus_.connect(watcher_service, watcher_path, watcher_interface, QString::fromLatin1(signal), this,
                         SLOT(query()));
        query();
    }

    // Unknown until the first answer: the icon was just built, so a tray was there.
    bool host_available() const {
        // Example: right after construction answered_ is false, so this returns true whatever the
        // bus says.
        if (!answered_) return true;
        if (sni_at_start_) return watcher_present_ && host_registered_;
        return QSystemTrayIcon::isSystemTrayAvailable();  // the X tray, asked of the X server
    }

public slots:
    void query() {
        if (!bus_.isConnected()) return;
        auto message = QDBusMessage::createMethodCall(watcher_service, watcher_path,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
        message << watcher_interface << QStringLiteral("IsStatusNotifierHostRegistered");
        // Each query gets its own watcher with a 5 s limit; a timeout arrives as an error reply.
        auto* answer = new QDBusPendingCallWatcher(bus_.asyncCall(message, query_timeout_ms), this);
        connect(answer, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            QDBusPendingReply<QDBusVariant> reply = *call;
            // Any error, whether a missing service or a timeout, counts as no watcher and no host.
            watcher_present_ = !reply.isError();
            host_registered_ = !reply.isError() && reply.value().variant().toBool();
            // Only the first answer sets which path later checks follow.
            if (!answered_) sni_at_start_ = host_registered_;
            answered_ = true;
            // The watcher is still emitting finished here, so it is deleted later, not at once.
            call->deleteLater();
        });
    }

private:
    QDBusConnection bus_;
    bool answered_ = false;
    bool sni_at_start_ = false;  // the toolkit put the icon on D-Bus
    bool watcher_present_ = false;
    bool host_registered_ = false;
};

class QtTray final : public TrayIcon {
public:
    QtTray(const TrayIconSpec& spec, TrayHandlers handlers, const QIcon& icon) : handlers_(std::move(handlers)) {
        for (const auto& entry : spec.menu) {
            if (entry.kind == TrayMenuEntry::Kind::separator) {
                menu_.addSeparator();
                continue;
            }
            auto* action = menu_.addAction(to_q(entry.text));
            action->setEnabled(entry.enabled);
            const auto id = entry.id;
            // The menu is the connection context, so the handler stops when the menu goes. A
            // disabled entry still gets an action.
            QObject::connect(action, &QAction::triggered, &menu_, [this, id] {
                if (handlers_.on_menu_item) handlers_.on_menu_item(id);
            });
            // A repeated id overwrites its map entry, so set_item_text reaches only the last
            // action with that id.
            actions_[entry.id] = action;
        }
        icon_.setIcon(icon);
        icon_.setToolTip(tray_tooltip_text(spec.tooltip));
        icon_.setContextMenu(&menu_);
        // A left click is Trigger (on release); the menu opens on the right button only.
        QObject::connect(&icon_, &QSystemTrayIcon::activated, &menu_, [this](QSystemTrayIcon::ActivationReason reason) {
            if (handlers_.on_icon)
                handlers_.on_icon(reason == QSystemTrayIcon::Trigger ? TrayIconEvent::left_click_released
                                                                      : TrayIconEvent::other);
        });
        icon_.show();
    }

    Status set_item_text(std::string_view item_id, const std::string& text) override {
        auto found = actions_.find(std::string(item_id));
        if (found == actions_.end()) return CoreError::contract("no tray menu item " + std::string(item_id));
        found->second->setText(to_q(text));
        return ok_status();
    }
    Status set_tooltip(const std::string& tooltip) override {
        icon_.setToolTip(tray_tooltip_text(tooltip));
        return ok_status();
    }
    void set_visible(bool visible) override { icon_.setVisible(visible); }
    // Both must hold: a tray hidden through set_visible(false) counts as unusable even with a host
    // present.
    bool usable() const override { return icon_.isVisible() && monitor_.host_available(); }

private:
    TrayHandlers handlers_;
    QMenu menu_;  // before the icon: the icon refers to it until the end
    std::map<std::string, QAction*> actions_;
    QSystemTrayIcon icon_;
    // Declared last, so it is destroyed first, before the icon and the menu.
    TrayHostMonitor monitor_;
};

}  // namespace

QString tray_tooltip_text(const std::string& tooltip) {
    const QString text = to_q(tooltip);
    // Text that Qt would render as rich text is converted to escaped HTML, so "<b>x</b>" shows its
    // tags as written; plain text passes unchanged.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

Result<std::unique_ptr<TrayIcon>> build_qt_tray(const TrayIconSpec& spec, TrayHandlers handlers, const QIcon& icon) {
    // Refuses before building anything, so the caller gets an error instead of an icon that
    // nothing shows.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return CoreError::actor("no system tray is available");
    return std::unique_ptr<TrayIcon>(std::make_unique<QtTray>(spec, std::move(handlers), icon));
}

}  // namespace velmara::shell

#include "qt_tray.moc"
