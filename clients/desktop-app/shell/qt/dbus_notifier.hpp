#pragma once
// Desktop notifications over org.freedesktop.Notifications on the session bus (QtDBus). Every call
// is asynchronous with a time limit, so a hung notification server never holds the event loop.
// Notifications are known by (group, tag); the server's ids stay inside. Actions are offered only
// to a server that lists the "actions" capability, and taken only from the server that owns the
// well-known name, and only for notifications this object showed and still holds.

#include "clients/desktop-app/shell/platform.hpp"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QDBusPendingCall;

namespace velmara::shell {

class DbusNotifier final : public QObject, public Notifier {
    Q_OBJECT

public:
    // `app_name` and `app_icon` go with every notification (the product name, the icon's theme name).
    DbusNotifier(QDBusConnection bus, QString app_name, QString app_icon, QObject* parent = nullptr);
    ~DbusNotifier() override;

    void show(Notification notification, NotificationCallbacks callbacks) override;
    void close(const NotificationKey& key) override;

    // At the end of the process: runs the event loop until every call sent has been answered, for at
    // most `limit`, so that closing notifications reaches the server before the process ends.
    void settle(std::chrono::milliseconds limit);

private slots:
    void on_action_invoked(uint id, const QString& action_key);
    void on_notification_closed(uint id, uint reason);

private:
    struct Entry {
        NotificationCallbacks callbacks;
        std::optional<uint> id;     // known once the server answered
        bool close_on_answer = false;  // closed while its Notify was still on its way
        std::uint64_t serial = 0;
    };

    void send_notify(Notification notification, NotificationCallbacks callbacks);
    // Whether a notification closed before its id arrived still waits for that id.
    bool closes_pending() const;
    // Sends the notifications held back, once the capabilities are known and no close is pending.
    void send_waiting();
    void send_close(uint id);
    void call(const QString& method, const QList<QVariant>& arguments,
              std::function<void(const QDBusPendingCall&)> on_answer);

    QDBusConnection bus_;
    QString app_name_;
    QString app_icon_;
    std::optional<QStringList> capabilities_;  // known after GetCapabilities answered
    bool capabilities_asked_ = false;
    // Held back for the capabilities, or behind the close of a notification whose id is on its way.
    std::vector<std::pair<Notification, NotificationCallbacks>> waiting_;
    std::map<NotificationKey, Entry> entries_;
    std::map<uint, NotificationKey> keys_by_id_;
    std::uint64_t next_serial_ = 1;
    int calls_in_flight_ = 0;
};

}  // namespace velmara::shell
