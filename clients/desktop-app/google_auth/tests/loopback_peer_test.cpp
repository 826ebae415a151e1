/*
 * Tests the lookup of which local user owns the other end of a loopback TCP connection.
 * socket_owner_in_table is fed fixed kernel TCP-table texts and must find the uid of the row whose
 * ends match, or none. loopback_peer_owner is run on real connections built by LiveConnection and
 * must tell this user's connections from another's. socket_of_user makes a client socket under
 * another uid, which only root can do.
 */
#include "clients/desktop-app/google_auth/loopback_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <thread>

namespace velmara::google_auth {
namespace {

constexpr std::string_view tcp_heading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr std::string_view tcp6_heading =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

TEST(LoopbackPeer, FindsTheOwnerOfTheSocketWithBothEndsInTheKernelsTable) {
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the table texts below are a little-endian machine's";
    const auto loopback = [](std::uint16_t port) { return ipv4_end({127, 0, 0, 1}, port); };
    const std::string tcp = std::string(tcp_heading) +
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 101 1 0 100 0 0 10 0\n"
        "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 102 1 0 20 4 30 10 -1\n"
        "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 103 1 0 20 4 30 10 -1\n"
        "   3: 0100007F:9C41 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
        "   4: 0200007F:9C42 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1002        0 104 1 0\n"
        "   5: garbage\n";
    const std::string tcp6 = std::string(tcp6_heading) +
        "   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
        "00:00000000 00000000  1003        0 105 1 0\n";
    struct Case {
        const char* name;
        const std::string& table;
        bool ipv6;
        SocketEnd local;
        std::optional<uid_t> owner;
    };
    // Each case looks up its local end against the listener's end at port 8080. It expects the uid
    // column of the row holding both ends, or nullopt when no row matches. The time-wait row gives
    // 0 from its uid column, and an IPv4 end is not found among IPv6 lines.
    const Case cases[] = {
        {"a peer's socket", tcp, false, loopback(40000), 1001},
        {"a peer in the time-wait state", tcp, false, loopback(40001), 0},
        {"another address of the loopback network", tcp, false, ipv4_end({127, 0, 0, 2}, 40002), 1002},
        {"not listed", tcp, false, loopback(40009), std::nullopt},
        {"an IPv6 socket to the IPv4 listener", tcp6, true, loopback(40003), 1003},
        {"an IPv4 peer is not looked for among IPv6 lines", tcp6, true, loopback(40000), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_owner_in_table(c.table, c.ipv6, c.local, loopback(8080)), c.owner) << c.name;
    // The listener's own side of the connection is not the peer's.
    EXPECT_EQ(socket_owner_in_table(tcp, false, loopback(8080), loopback(40000)), 0u);
    // Empty text has no rows, so nothing is found and no failure is reported.
    EXPECT_EQ(socket_owner_in_table("", false, loopback(40000), loopback(8080)), std::nullopt);
}

struct LiveConnection {
    int listener = -1, client = -1, server = -1;
    SocketEnd client_end, listener_end;

    // `client_socket`: a socket made elsewhere, or -1 for one of this user.
    explicit LiveConnection(int client_socket = -1) {
        // Binding with the zeroed port lets the kernel pick a free one, which getsockname reads
        // back into address, so the client connects to the real port.
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        listener_end = ipv4_end({127, 0, 0, 1}, ntohs(address.sin_port));
        // An adopted socket is closed by the destructor like the ones made here.
        client = client_socket >= 0 ? client_socket : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in peer{};
        length = sizeof peer;
        ::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &length);
        client_end = ipv4_end({127, 0, 0, 1}, ntohs(peer.sin_port));
    }
    ~LiveConnection() {
        for (const int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
};

// A socket owned by `uid`: made on a thread of its own whose file-system user is `uid` for the
// moment (the kernel gives a socket that user), so the rest of the process keeps its identity.
int socket_of_user(uid_t uid) {
    int fd = -1;
    std::thread([&] {
        ::setfsuid(uid);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setfsuid(::geteuid());
    }).join();
    return fd;
}

TEST(LoopbackPeer, TellsThisUsersConnectionsFromAnotherUsers) {
    // This process makes the whole connection, so the client's row carries this user's uid.
    LiveConnection own;
    EXPECT_EQ(loopback_peer_owner(own.client_end, own.listener_end), PeerOwner::same_user);
    // Port 1 has no row, and an unlisted peer is reported as another user's, never as this one.
    EXPECT_EQ(loopback_peer_owner(ipv4_end({127, 0, 0, 1}, 1), own.listener_end), PeerOwner::other_user);  // not listed
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's socket needs root";
    // Only the client socket is made under the other uid, while the listener and the accepted side
    // stay this user's, so the lookup has to pick the client's row.
    LiveConnection other(socket_of_user(65534));
    EXPECT_EQ(loopback_peer_owner(other.client_end, other.listener_end), PeerOwner::other_user);
}

}  // namespace
}  // namespace velmara::google_auth
