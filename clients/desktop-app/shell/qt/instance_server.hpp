#pragma once
// The running instance's end of single instance: a QLocalServer on the socket in the private
// runtime folder, while the instance lock is held. Each connection is outside input: it must come
// from this user (SO_PEERCRED), carry one bounded message within a few seconds, and is refused whole
// otherwise. A message that passes is handed on, and the sender gets its answer.

#include "clients/desktop-app/shell/second_launch.hpp"
#include "clients/desktop-app/shell/single_instance.hpp"

#include <QObject>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace velmara::shell {

class InstanceServer final : public QObject {
public:
    using Handler = std::function<void(const SecondLaunch& launch)>;

    // Listens at the claim's socket (a file left there by an instance that died is removed: the lock
    // says none runs). `handler` runs on the event loop for every launch taken. The claim, whose lock
    // is held until the process ends, must outlive the server.
    static Result<std::unique_ptr<InstanceServer>> listen(FirstInstance& claim, Handler handler);
    ~InstanceServer() override;

    // Stops listening and removes the socket: a later launch then waits for the lock, which comes
    // free when this process ends, and runs.
    void stop_listening();
    // Also lets go of the lock, so that a program started next (an update's new version) becomes
    // the running instance at once.
    void release();

private:
    InstanceServer(FirstInstance& claim, Handler handler);
    void take(QLocalSocket* connection);

    FirstInstance& claim_;
    Handler handler_;
    QLocalServer* server_ = nullptr;
    int open_connections_ = 0;
};

}  // namespace velmara::shell
