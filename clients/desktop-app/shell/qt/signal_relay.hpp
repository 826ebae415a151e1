#pragma once
// SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) become a call on the event loop,
// through a pipe the handler writes the signal's number into, so that the program ends the way a
// quit does: notifications withdrawn, the toolkit shut down in order, the page's storage written.

#include "core/common/error.hpp"

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace velmara::shell {

class SignalRelay final : public QObject {
public:
    // Installs the handlers; install after the webview has started, which resets them.
    static Result<std::unique_ptr<SignalRelay>> install(std::function<void(int signal)> handler);
    // Puts back the default handlers.
    ~SignalRelay() override;

private:
    SignalRelay(int read_fd, std::function<void(int)> handler);

    int read_fd_;
    std::function<void(int)> handler_;
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace velmara::shell
