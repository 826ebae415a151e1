#include "clients/desktop-app/host/qt_url_opener.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

namespace velmara::desktop {
namespace {

const QString portal_service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portal_path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString open_uri_interface = QStringLiteral("org.freedesktop.portal.OpenURI");
const QString request_interface = QStringLiteral("org.freedesktop.portal.Request");
constexpr int portal_call_timeout_ms = 25000;  // the portal may have to be started first
// A portal that never answers (a chooser left open) frees the request after this; by then the
// sign-in has ended on its own limit.
constexpr int portal_answer_limit_ms = 120000;

// One URL handed to the portal: its answer comes as the Response signal of a request object
// whose path follows from our bus name and a token of ours, so it is listened for before the call.
class PortalOpen final : public QObject {
    Q_OBJECT

public:
    PortalOpen(QString text, QUrl url, std::function<void(bool)> done, QObject* parent)
        : QObject(parent), text_(std::move(text)), url_(std::move(url)), done_(std::move(done)),
          bus_(QDBusConnection::sessionBus()) {}

    void start() {
        if (!bus_.isConnected()) return fall_back();
        const QString token = QStringLiteral("velmara%1").arg(QRandomGenerator::global()->generate());
        QString sender = bus_.baseService().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        request_path_ = portal_path + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
        bus_.connect(portal_service, request_path_, request_interface, QStringLiteral("Response"), this,
                     SLOT(response(uint, QVariantMap)));
        auto message = QDBusMessage::createMethodCall(portal_service, portal_path, open_uri_interface, QStringLiteral("OpenURI"));
        message << QString() << text_
                << QVariantMap{{QStringLiteral("handle_token"), token}};
        auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(message, portal_call_timeout_ms), this);
        connect(call, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* watcher) {
            watcher->deleteLater();
            QDBusPendingReply<QDBusObjectPath> reply = *watcher;
            if (reply.isError()) return fall_back();  // no portal on this bus, or it refused the call
            // A portal too old to take our token answers on another path, which we did not hear.
            if (reply.value().path() != request_path_) return finish(true);
            QTimer::singleShot(portal_answer_limit_ms, this, [this] { finish(true); });
        });
    }

public slots:
    void response(uint code, const QVariantMap&) {
        if (code == 0) return finish(true);
        if (code == 1) return finish(false);  // the user dismissed the portal's choice of application
        fall_back();
    }

private:
    void fall_back() { finish(QDesktopServices::openUrl(url_)); }

    void finish(bool opened) {
        if (finished_) return;
        finished_ = true;
        bus_.disconnect(portal_service, request_path_, request_interface, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap)));
        done_(opened);
        deleteLater();
    }

    QString text_;  // the URL exactly as given
    QUrl url_;
    std::function<void(bool)> done_;
    QDBusConnection bus_;
    QString request_path_;
    bool finished_ = false;
};

class QtUrlOpener final : public google_auth::UrlOpener {
public:
    void open(std::string url, std::function<void(bool)> done) override {
        auto* application = QCoreApplication::instance();
        if (!application) {
            done(false);
            return;
        }
        // Queued to the UI thread; if the event loop has ended, the task and `done` are dropped,
        // which the caller takes as a failure.
        QMetaObject::invokeMethod(
            application,
            [application, url = std::move(url), done = std::move(done)]() mutable {
                // The URL is fully encoded already: taken as is, never re-encoded.
                QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
                if (!target.isValid()) return done(false);
                (new PortalOpen(QString::fromStdString(url), std::move(target), std::move(done), application))->start();
            },
            Qt::QueuedConnection);
    }
};

}  // namespace

std::shared_ptr<google_auth::UrlOpener> qt_url_opener() { return std::make_shared<QtUrlOpener>(); }

}  // namespace velmara::desktop

#include "qt_url_opener.moc"
