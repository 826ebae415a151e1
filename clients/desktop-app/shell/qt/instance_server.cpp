/*
 * Takes second-launch connections on a local socket and hands each valid message to a handler.
 * listen() wires newConnection to take(), which checks the peer's uid and a cap on open
 * connections, then arms a time limit and feeds bytes to a SecondLaunchReader until it reports
 * complete or refused. A complete message is answered and passed on, and every refusal aborts the
 * socket.
 */
#include "clients/desktop-app/shell/qt/instance_server.hpp"

#include "clients/desktop-app/shell/shell.hpp"
#include "core/common/log.hpp"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace velmara::shell {
namespace {

// A sender that stays silent this long is cut off.
constexpr int message_time_limit_ms = 5000;
// Launches come one at a time from a person; more at once is someone else.
constexpr int max_open_connections = 8;

// A failed query gives no uid, which take() refuses as unknown.
std::optional<uid_t> peer_uid(const QLocalSocket& connection) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(static_cast<int>(connection.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return std::nullopt;
    return credentials.uid;
}

}  // namespace

InstanceServer::InstanceServer(FirstInstance& claim, Handler handler) : claim_(claim), handler_(std::move(handler)) {}

InstanceServer::~InstanceServer() { stop_listening(); }

// The constructor is private, so a server exists only once listen() has succeeded; on failure the
// unique_ptr drops it together with its QLocalServer child.
Result<std::unique_ptr<InstanceServer>> InstanceServer::listen(FirstInstance& claim, Handler handler) {
    std::unique_ptr<InstanceServer> server(new InstanceServer(claim, std::move(handler)));
    const auto path = QString::fromStdString(server->claim_.paths.socket);
    // listen() fails on an existing path, so a leftover socket file is removed first.
    QLocalServer::removeServer(path);
    server->server_ = new QLocalServer(server.get());
    server->server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->server_->listen(path))
        return CoreError::actor("listen on " + server->claim_.paths.socket + ": " +
                                server->server_->errorString().toStdString());
    auto* self = server.get();
    // One signal can cover several queued connections, so the loop drains them all.
    connect(self->server_, &QLocalServer::newConnection, self, [self] {
        while (auto* connection = self->server_->nextPendingConnection()) self->take(connection);
    });
    return server;
}

void InstanceServer::take(QLocalSocket* connection) {
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    const auto uid = peer_uid(*connection);
    // Example: a peer with uid 1001, while this process runs as 1000, is refused, and so is a peer
    // whose uid could not be read.
    if (!uid || *uid != ::geteuid()) {
        log::warn(shell_log_target, "refused a second-launch connection from another user",
                  {{"uid", uid ? std::to_string(*uid) : std::string("unknown")}});
        connection->abort();
        connection->deleteLater();
        return;
    }
    if (open_connections_ >= max_open_connections) {
        log::warn(shell_log_target, "refused a second launch", {{"reason", "too many launches at once"}});
        connection->abort();
        connection->deleteLater();
        return;
    }
    ++open_connections_;
    // The count is tied to destruction, so it falls however the socket ends: refused, timed out or
    // answered.
    connect(connection, &QObject::destroyed, this, [this] { --open_connections_; });
    // Caps Qt's read buffer at one largest message plus four bytes.
    connection->setReadBufferSize(static_cast<qint64>(max_second_launch_bytes) + 4);

    auto reader = std::make_shared<SecondLaunchReader>();
    auto* limit = new QTimer(connection);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, connection, [connection] {
        log::warn(shell_log_target, "refused a second launch", {{"reason", "no whole message in time"}});
        connection->abort();
        connection->deleteLater();
    });
    limit->start(message_time_limit_ms);
    // After complete or refused, further bytes are read and dropped, so they never reach the
    // finished reader.
    connect(connection, &QLocalSocket::readyRead, connection, [this, connection, reader, limit] {
        if (reader->state() != SecondLaunchReader::State::incomplete) {
            connection->readAll();
            return;
        }
        const auto bytes = connection->readAll();
        const auto state = reader->feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        if (state == SecondLaunchReader::State::refused) {
            limit->stop();
            log::warn(shell_log_target, "refused a second launch", {{"reason", reader->refusal()}});
            connection->abort();
            connection->deleteLater();
            return;
        }
        if (state != SecondLaunchReader::State::complete) return;
        limit->stop();
        // The answer is written and flushed before disconnecting, so the sender gets it; the
        // handler runs last.
        connection->write(second_launch_answer.data(), static_cast<qint64>(second_launch_answer.size()));
        connection->flush();
        connection->disconnectFromServer();
        const auto launch = reader->message();
        log::info(shell_log_target, "a second launch brings Velmara forward",
                  {{"arguments", std::to_string(launch.arguments.size())}});
        if (handler_) handler_(launch);
    });
}

void InstanceServer::stop_listening() {
    if (server_ && server_->isListening()) server_->close();  // removes the socket file
}

// The socket goes before the lock, so no launch reaches this process once another program may hold
// the lock.
void InstanceServer::release() {
    stop_listening();
    claim_.lock.release();
}

}  // namespace velmara::shell
