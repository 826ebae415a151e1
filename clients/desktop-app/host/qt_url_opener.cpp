#include "clients/desktop-app/host/qt_url_opener.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

namespace velmara::desktop {
namespace {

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
            [url = std::move(url), done = std::move(done)] {
                // The URL is fully encoded already: taken as is, never re-encoded.
                const QUrl target = QUrl::fromEncoded(QByteArray::fromStdString(url), QUrl::StrictMode);
                done(target.isValid() && QDesktopServices::openUrl(target));
            },
            Qt::QueuedConnection);
    }
};

}  // namespace

std::shared_ptr<google_auth::UrlOpener> qt_url_opener() { return std::make_shared<QtUrlOpener>(); }

}  // namespace velmara::desktop
