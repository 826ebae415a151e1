/*
 * Carries the updater's HTTPS requests over one QNetworkAccessManager. start checks the URL,
 * builds the request with a lazily made TLS configuration, and records the reply in running_.
 * fetch then collects a bounded body in memory, while download streams chunks to the caller's
 * handlers. Each reply gets a single-shot QTimer parented to it and a shared Progress that holds
 * our own reason for aborting, so the finished handler reports that reason instead of Qt's cancel
 * error. finished calls forget, which drops the reply from running_ and deletes it later; the
 * destructor disconnects, aborts and deletes whatever is still running.
 */
#include "clients/desktop-app/updates/qt/qt_update_http.hpp"

#include <QDir>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <memory>

namespace velmara::updates {
namespace {

// The trust store: the system's certificates, plus what OpenSSL's own variables name (Qt reads
// only its fixed folders).
QSslConfiguration make_tls() {
    auto tls = QSslConfiguration::defaultConfiguration();
    auto authorities = QSslConfiguration::systemCaCertificates();
    // Certificates named by SSL_CERT_FILE and by SSL_CERT_DIR are added to the system set, not
    // used in its place; an unset or empty variable adds nothing.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file)
        authorities += QSslCertificate::fromPath(QString::fromLocal8Bit(file), QSsl::Pem);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
        for (const auto& folder : QString::fromLocal8Bit(dir).split(QLatin1Char(':'), Qt::SkipEmptyParts))
            authorities += QSslCertificate::fromPath(folder + QStringLiteral("/*"), QSsl::Pem,
                                                     QSslCertificate::PatternSyntax::Wildcard);
    tls.setCaCertificates(authorities);
    // Peer verification is forced and protocols older than TLS 1.2 are refused, whatever the
    // default configuration allowed.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    return tls;
}

std::string reply_error(QNetworkReply* reply, std::string_view prefix) {
    // Cancels and Qt's own timeouts are both reported as the server stopping, instead of Qt's
    // error text.
    if (reply->error() == QNetworkReply::OperationCanceledError || reply->error() == QNetworkReply::TimeoutError)
        return std::string(prefix) + "the server stopped sending";
    return std::string(prefix) + reply->errorString().toStdString();
}

// A 2xx status, else the error text naming it.
std::optional<std::string> status_error(QNetworkReply* reply, std::string_view prefix) {
    // A reply without a status yields 0 here and fails: 204 passes, while 404, or a 301 left after
    // redirects, fails.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300) return std::nullopt;
    return std::string(prefix) + "the server answered " + std::to_string(status);
}

}  // namespace

QtUpdateHttp::QtUpdateHttp() {
    // Redirects are followed only when they do not go from https down to http.
    manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    // Replies are deleted only by forget or the destructor, never by the manager, so running_ does
    // not hold a pointer the manager freed.
    manager_.setAutoDeleteReplies(false);
}

QtUpdateHttp::~QtUpdateHttp() {
    for (auto* reply : running_) {
        reply->disconnect();
        reply->abort();
        delete reply;
    }
}

void QtUpdateHttp::forget(QNetworkReply* reply) {
    running_.erase(reply);
    reply->disconnect();
    reply->deleteLater();
}

TextResult<QNetworkReply*> QtUpdateHttp::start(const HttpRequest& request, std::string_view failure_prefix) {
    // StrictMode rejects malformed URLs instead of fixing them up. Plain http, other schemes and
    // host-less URLs are refused before any connection is made.
    const QUrl url(QString::fromStdString(request.url), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return ErrorText{std::string(failure_prefix) + request.url + " is not an https URL"};
    // The trust store is built on first use and then reused, so the environment variables are read
    // once per object.
    if (!tls_) tls_ = make_tls();
    QNetworkRequest http(url);
    http.setSslConfiguration(*tls_);
    http.setMaximumRedirectsAllowed(5);
    http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    for (const auto& [name, value] : request.headers)
        http.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    auto* reply = manager_.get(http);
    running_.insert(reply);
    // Certificate errors are never ignored: the reply fails with their text.
    return reply;
}

void QtUpdateHttp::fetch(HttpRequest request, std::size_t max_bytes,
                         std::function<void(TextResult<std::string>)> done) {
    static constexpr std::string_view prefix = "update check failed: ";
    auto started = start(request, prefix);
    // A refused URL is reported through done before fetch returns; no reply exists then.
    if (!started) return done(ErrorText{started.error()});
    QNetworkReply* reply = started.value();

    struct Progress {
        std::string body;
        std::optional<std::string> failure;  // ours, when we stopped the transfer
    };
    auto progress = std::make_shared<Progress>();
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    // This limit covers the whole transfer and is not restarted by data, unlike download's stall
    // timer. The failure is recorded before the abort so that finished reports the time limit.
    QObject::connect(limit, &QTimer::timeout, reply, [reply, progress, ms = request.time_limit.count()] {
        progress->failure = std::string(prefix) + "no answer within " + std::to_string(ms) + " ms";
        reply->abort();
    });
    limit->start(static_cast<int>(request.time_limit.count()));
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, max_bytes] {
        if (progress->failure) return;
        const auto bytes = reply->readAll();
        // The check comes before appending, so the body never holds more than max_bytes: with max
        // 1000 and 900 held, a 200-byte chunk is refused.
        if (progress->body.size() + static_cast<std::size_t>(bytes.size()) > max_bytes) {
            progress->failure = std::string(prefix) + "the release document is larger than " +
                                std::to_string(max_bytes) + " bytes";
            reply->abort();
            return;
        }
        progress->body.append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    });
    // forget runs first so that every return path releases the reply; the reply is still readable
    // here because its deletion is deferred.
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, progress, max_bytes, done = std::move(done)] {
        forget(reply);
        if (progress->failure) return done(ErrorText{*progress->failure});
        if (reply->error() != QNetworkReply::NoError) return done(ErrorText{reply_error(reply, prefix)});
        if (auto bad = status_error(reply, prefix)) return done(ErrorText{*bad});
        // Data that readyRead has not yet taken is read here and held to the same bound.
        const auto rest = reply->readAll();
        if (progress->body.size() + static_cast<std::size_t>(rest.size()) > max_bytes)
            return done(ErrorText{std::string(prefix) + "the release document is larger than " +
                                  std::to_string(max_bytes) + " bytes"});
        progress->body.append(rest.constData(), static_cast<std::size_t>(rest.size()));
        done(std::move(progress->body));
    });
}

void QtUpdateHttp::download(HttpRequest request, DownloadHandlers handlers) {
    static constexpr std::string_view prefix = "update download failed: ";
    auto started = start(request, prefix);
    if (!started) return handlers.finished(ErrorText{started.error()});
    QNetworkReply* reply = started.value();

    struct Progress {
        DownloadHandlers handlers;
        bool announced = false;
        std::optional<std::uint64_t> length;
        std::uint64_t received = 0;
        std::optional<std::string> failure;  // ours, when we stopped the transfer
    };
    auto progress = std::make_shared<Progress>();
    progress->handlers = std::move(handlers);

    // The longest wait without any data: a slow but living download goes on.
    auto* stall = new QTimer(reply);
    stall->setSingleShot(true);
    stall->setInterval(static_cast<int>(request.time_limit.count()));
    QObject::connect(stall, &QTimer::timeout, reply, [reply, progress, ms = request.time_limit.count()] {
        progress->failure = std::string(prefix) + "no data for " + std::to_string(ms) + " ms";
        reply->abort();
    });
    stall->start();

    // The status check and the started handler run at most once per reply, on the first data or at
    // finish for an empty body. Later calls return true without repeating them, and callers check
    // failure first.
    auto announce = [reply, progress]() -> bool {
        if (progress->announced) return true;
        progress->announced = true;
        if (auto bad = status_error(reply, prefix)) {
            progress->failure = *bad;
            reply->abort();
            return false;
        }
        const auto header = reply->header(QNetworkRequest::ContentLengthHeader);
        // Without Content-Length, length stays empty, and the received-length check at the end is
        // skipped.
        if (header.isValid()) progress->length = header.toULongLong();
        // The handler can refuse the announced length, for example one over the package bound, and
        // its error text becomes the failure.
        if (auto accepted = progress->handlers.started(progress->length); !accepted) {
            progress->failure = accepted.error();
            reply->abort();
            return false;
        }
        return true;
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, progress, stall, announce] {
        if (progress->failure) return;
        // Each chunk restarts the stall timer, so only a gap of time_limit without any data aborts
        // the download.
        stall->start();
        if (!announce()) return;
        const auto bytes = reply->readAll();
        progress->received += static_cast<std::uint64_t>(bytes.size());
        if (auto stored = progress->handlers.received(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
            !stored) {
            progress->failure = stored.error();
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, reply, progress, announce] {
        forget(reply);
        auto& finished = progress->handlers.finished;
        if (progress->failure) return finished(ErrorText{*progress->failure});
        if (reply->error() != QNetworkReply::NoError) return finished(ErrorText{reply_error(reply, prefix)});
        // A body that never triggered readyRead still needs the status check and the started
        // handler; on refusal, announce has just set failure.
        if (!announce()) return finished(ErrorText{*progress->failure});
        const auto rest = reply->readAll();
        if (!rest.isEmpty()) {
            progress->received += static_cast<std::uint64_t>(rest.size());
            if (auto stored = progress->handlers.received(std::string_view(rest.constData(), static_cast<std::size_t>(rest.size())));
                !stored)
                return finished(stored);
        }
        // A short body, such as 900 of a declared 1000 bytes, fails even when Qt reported no
        // error.
        if (progress->length && progress->received != *progress->length)
            return finished(ErrorText{std::string(prefix) + "the server sent " + std::to_string(progress->received) +
                                      " of " + std::to_string(*progress->length) + " bytes"});
        finished(Done{});
    });
}

}  // namespace velmara::updates
