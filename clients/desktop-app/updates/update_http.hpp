#pragma once
// What the update facility needs of HTTPS: a small document and a streamed download, each with
// request headers and a time limit. The Qt implementation (qt/) verifies the server against the
// system trust store; tests give a scripted one. Every callback arrives on the owner's thread.

#include "clients/desktop-app/updates/minisign.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmara::updates {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // A document: the whole request. A download: the longest wait without data.
    std::chrono::milliseconds time_limit{30000};
};

class UpdateHttp {
public:
    virtual ~UpdateHttp() = default;

    // The body of a 2xx answer of at most `max_bytes`; `done` is called once.
    virtual void fetch(HttpRequest request, std::size_t max_bytes,
                       std::function<void(TextResult<std::string>)> done) = 0;

    struct DownloadHandlers {
        // The announced length, if any. An error stops the download.
        std::function<TextStatus(std::optional<std::uint64_t> content_length)> started;
        // The next bytes. An error stops the download.
        std::function<TextStatus(std::string_view bytes)> received;
        // Called once: success only when the whole body arrived; else the transport's error, or the
        // error a handler returned, unchanged.
        std::function<void(TextStatus)> finished;
    };
    virtual void download(HttpRequest request, DownloadHandlers handlers) = 0;
};

}  // namespace velmara::updates
