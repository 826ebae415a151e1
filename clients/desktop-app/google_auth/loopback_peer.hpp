#pragma once
// Who holds the other end of a connection to the sign-in's loopback listener. Any local user can
// connect to 127.0.0.1, and one that learnt the state token (xdg-open and a browser started fresh
// carry the authorisation URL on their command lines, which every user can read) could hand the
// listener a code of their own; the kernel's socket tables name the user that owns each socket.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmara::google_auth {

// One end of a TCP connection: an IPv6 address (IPv4 as ::ffff:a.b.c.d) and a port.
struct SocketEnd {
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;
    bool operator==(const SocketEnd&) const = default;
};

SocketEnd ipv4_end(std::array<unsigned char, 4> address, std::uint16_t port);

// The owner of the socket whose own end is `local` and whose far end is `remote`, read from the
// text of /proc/net/tcp (`ipv6` false) or /proc/net/tcp6; nothing when no such socket is listed.
std::optional<uid_t> socket_owner_in_table(std::string_view table, bool ipv6, const SocketEnd& local,
                                           const SocketEnd& remote);

enum class PeerOwner { same_user, other_user, unknown };

// Whether the connection from `peer` to our `listener_end` comes from a socket of this process's
// user: the kernel's tables of this network namespace are searched for the peer's socket. A
// socket that is not listed counts as another user's; `unknown` when the tables cannot be read.
PeerOwner loopback_peer_owner(const SocketEnd& peer, const SocketEnd& listener_end);

}  // namespace velmara::google_auth
