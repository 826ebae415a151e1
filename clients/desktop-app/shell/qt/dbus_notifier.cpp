#include "clients/desktop-app/shell/qt/dbus_notifier.hpp"

#include "clients/desktop-app/shell/display_text.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEventLoop>
#include <QTimer>
#include <QVariantMap>

namespace velmara::shell {
namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");
// Long enough for a slow server, short enough that a hung one does not keep a call open for long.
constexpr int call_timeout_ms = 10000;

QString to_q(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string error_text(const QDBusError& error) {
    return (error.name() + QStringLiteral(": ") + error.message()).toStdString();
}

}  // namespace

DbusNotifier::DbusNotifier(QDBusConnection bus, QString app_name, QString app_icon, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), app_name_(std::move(app_name)), app_icon_(std::move(app_icon)) {
    // Naming the service makes QtDBus deliver only signals sent by the name's current owner.
    bus_.connect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                 SLOT(on_action_invoked(uint, QString)));
    bus_.connect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                 SLOT(on_notification_closed(uint, uint)));
}

DbusNotifier::~DbusNotifier() {
    bus_.disconnect(service, path, interface, QStringLiteral("ActionInvoked"), this,
                    SLOT(on_action_invoked(uint, QString)));
    bus_.disconnect(service, path, interface, QStringLiteral("NotificationClosed"), this,
                    SLOT(on_notification_closed(uint, uint)));
}

void DbusNotifier::call(const QString& method, const QList<QVariant>& arguments,
                        std::function<void(const QDBusPendingCall&)> on_answer) {
    auto message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, call_timeout_ms), this);
    ++calls_in_flight_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, on_answer = std::move(on_answer)](QDBusPendingCallWatcher* finished) {
                --calls_in_flight_;
                if (on_answer) on_answer(*finished);
                finished->deleteLater();
            });
}

void DbusNotifier::show(Notification notification, NotificationCallbacks callbacks) {
    if (capabilities_ && !closes_pending()) {
        send_notify(std::move(notification), std::move(callbacks));
        return;
    }
    waiting_.emplace_back(std::move(notification), std::move(callbacks));
    if (capabilities_asked_) return;
    // Whether the body is read as markup decides how it is written: ask the server once, first.
    capabilities_asked_ = true;
    call(QStringLiteral("GetCapabilities"), {}, [this](const QDBusPendingCall& answer) {
        QDBusPendingReply<QStringList> reply = answer;
        capabilities_ = reply.isError() ? QStringList() : reply.value();
        send_waiting();
    });
}

bool DbusNotifier::closes_pending() const {
    for (const auto& [key, entry] : entries_)
        if (entry.close_on_answer) return true;
    return false;
}

void DbusNotifier::send_waiting() {
    // A notification closed while its id was still on its way goes before anything shown after the
    // close: the server then never shows a ringing call's notification beside the one replacing it.
    if (!capabilities_ || closes_pending()) return;
    auto waiting = std::exchange(waiting_, {});
    for (auto& [n, c] : waiting) send_notify(std::move(n), std::move(c));
}

void DbusNotifier::send_notify(Notification notification, NotificationCallbacks callbacks) {
    const auto key = notification.key;
    // A notification shown again under its key replaces the one on screen.
    uint replaces = 0;
    if (auto found = entries_.find(key); found != entries_.end() && found->second.id) replaces = *found->second.id;
    const auto serial = next_serial_++;
    entries_[key] = Entry{std::move(callbacks), replaces ? std::optional<uint>(replaces) : std::nullopt, false, serial};

    const bool markup = capabilities_ && capabilities_->contains(QStringLiteral("body-markup"));
    // A server without actions shows no buttons; the notification is then only a notice.
    const bool buttons = capabilities_ && capabilities_->contains(QStringLiteral("actions"));
    QStringList actions;
    if (buttons)
        for (const auto& action : notification.actions) actions << to_q(action.key) << to_q(action.label);
    QVariantMap hints;
    if (!notification.desktop_entry.empty()) hints.insert(QStringLiteral("desktop-entry"), to_q(notification.desktop_entry));
    if (notification.urgency) hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(*notification.urgency));
    if (notification.suppress_sound) hints.insert(QStringLiteral("suppress-sound"), true);
    const QList<QVariant> arguments = {
        app_name_,
        QVariant::fromValue<uint>(replaces),
        app_icon_,
        to_q(notification.summary),
        to_q(markup ? xml_escape(notification.body) : notification.body),
        actions,
        hints,
        QVariant::fromValue<int>(notification.expire_timeout_ms),
    };
    call(QStringLiteral("Notify"), arguments, [this, key, serial](const QDBusPendingCall& answer) {
        QDBusPendingReply<uint> reply = answer;
        auto found = entries_.find(key);
        // Replaced by a later show under the same key: that one's answer decides.
        const bool current = found != entries_.end() && found->second.serial == serial;
        if (reply.isError()) {
            if (!current) return;
            auto callbacks = std::move(found->second.callbacks);
            const bool closed = found->second.close_on_answer;
            entries_.erase(found);
            if (closed) {
                // Nobody waits for it any more; a later show under its key must not hear this failure.
                send_waiting();
                return;
            }
            if (callbacks.failed) callbacks.failed(error_text(reply.error()));
            return;
        }
        const uint id = reply.value();
        if (current && found->second.close_on_answer) {
            // Closed before the server said its id: take it down now, then show what waited for it.
            entries_.erase(found);
            send_close(id);
            send_waiting();
            return;
        }
        if (!current) {
            // Shown again under its key meanwhile: this one goes, unless the newer one replaces it.
            if (found == entries_.end() || found->second.id != id) send_close(id);
            return;
        }
        if (found->second.id && *found->second.id != id) keys_by_id_.erase(*found->second.id);
        found->second.id = id;
        keys_by_id_[id] = key;
        if (found->second.callbacks.shown) found->second.callbacks.shown();
    });
}

void DbusNotifier::send_close(uint id) {
    call(QStringLiteral("CloseNotification"), {QVariant::fromValue<uint>(id)}, nullptr);
}

void DbusNotifier::close(const NotificationKey& key) {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->first.key == key)
            it = waiting_.erase(it);
        else
            ++it;
    }
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    if (!found->second.id) {
        found->second.close_on_answer = true;
        return;
    }
    const uint id = *found->second.id;
    keys_by_id_.erase(id);
    entries_.erase(found);
    send_close(id);
}

void DbusNotifier::on_action_invoked(uint id, const QString& action_key) {
    auto key = keys_by_id_.find(id);
    if (key == keys_by_id_.end()) return;
    auto entry = entries_.find(key->second);
    if (entry == entries_.end() || !entry->second.callbacks.action) return;
    auto action = entry->second.callbacks.action;  // the handler may close the notification
    action(action_key.toStdString());
}

void DbusNotifier::on_notification_closed(uint id, uint) {
    auto key = keys_by_id_.find(id);
    if (key == keys_by_id_.end()) return;
    auto entry = entries_.find(key->second);
    if (entry != entries_.end() && entry->second.id == id) entries_.erase(entry);
    keys_by_id_.erase(key);
}

void DbusNotifier::settle(std::chrono::milliseconds limit) {
    if (calls_in_flight_ == 0) return;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [this, &loop] {
        if (calls_in_flight_ == 0) loop.quit();
    });
    deadline.start(static_cast<int>(limit.count()));
    poll.start(10);
    loop.exec();
}

}  // namespace velmara::shell
