#pragma once
// HTTPS for the update facility on Qt's network access: certificate and host-name checks always
// on against the system trust store (OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR honoured, as the SIP
// transports do), https only, also after redirects. Lives on the UI thread.

#include "clients/desktop-app/updates/update_http.hpp"

#include <QNetworkAccessManager>
#include <QSslConfiguration>

#include <optional>
#include <set>

class QNetworkReply;

namespace velmara::updates {

class QtUpdateHttp final : public UpdateHttp {
public:
    QtUpdateHttp();
    // Transfers still running are aborted without calling back.
    ~QtUpdateHttp() override;

    void fetch(HttpRequest request, std::size_t max_bytes, std::function<void(TextResult<std::string>)> done) override;
    void download(HttpRequest request, DownloadHandlers handlers) override;

private:
    // The request, or the error text when the URL is not one we may fetch.
    TextResult<QNetworkReply*> start(const HttpRequest& request, std::string_view failure_prefix);
    void forget(QNetworkReply* reply);

    QNetworkAccessManager manager_;
    std::optional<QSslConfiguration> tls_;  // made at the first request
    std::set<QNetworkReply*> running_;
};

}  // namespace velmara::updates
