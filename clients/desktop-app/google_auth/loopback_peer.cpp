/*
 * Finds which user owns the far end of a loopback connection by reading the kernel's TCP tables.
 * loopback_peer_owner reads /proc/net/tcp, then /proc/net/tcp6. socket_owner_in_table scans each
 * line, turns its two hex address fields into SocketEnd values through read_end and hex_number,
 * and returns the uid column of the first line whose ends match. That uid is then compared with
 * the effective user id.
 */
#include "clients/desktop-app/google_auth/loopback_peer.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace velmara::google_auth {
namespace {

int hex_digit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

std::optional<std::uint32_t> hex_number(std::string_view text) {
    // At most eight digits, so the value always fits 32 bits.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char ch : text) {
        const int digit = hex_digit(ch);
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

// "0100007F:A1B2" (tcp) or 32 hex digits, a colon and the port (tcp6). The kernel writes each
// 4-byte word of the address as the number those bytes make in the machine's own order.
std::optional<SocketEnd> read_end(std::string_view text, bool ipv6) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = text.substr(0, colon);
    const auto port = hex_number(text.substr(colon + 1));
    // A port above 0xFFFF or an address of the wrong width for the table rejects the field.
    if (!port || *port > 0xFFFF || address.size() != (ipv6 ? 32u : 8u)) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    const std::size_t words = ipv6 ? 4 : 1;
    const std::size_t first = ipv6 ? 0 : 12;
    for (std::size_t w = 0; w < words; ++w) {
        const auto word = hex_number(address.substr(8 * w, 8));
        if (!word) return std::nullopt;
        // Copying the parsed word's bytes in this machine's order undoes how the kernel printed
        // it: on a little-endian machine "0100007F" gives bytes 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(bytes.data() + first + 4 * w, &*word, 4);
    }
    // IPv4 goes into the mapped form with bytes 10 and 11 set to 0xFF, matching ipv4_end so that
    // both compare equal.
    if (!ipv6) bytes[10] = bytes[11] = 0xFF;
    return SocketEnd{bytes, static_cast<std::uint16_t>(*port)};
}

std::optional<std::string> read_text(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error fails; an empty file gives empty text.
    if (in.bad()) return std::nullopt;
    return text.str();
}

}  // namespace

SocketEnd ipv4_end(std::array<unsigned char, 4> address, std::uint16_t port) {
    SocketEnd end;
    end.address[10] = end.address[11] = 0xFF;
    std::memcpy(end.address.data() + 12, address.data(), 4);
    end.port = port;
    return end;
}

std::optional<uid_t> socket_owner_in_table(std::string_view table, bool ipv6, const SocketEnd& local,
                                           const SocketEnd& remote) {
    // Each line after the heading: "sl local rem st tx:rx tr:when retrnsmt uid ...".
    std::istringstream lines{std::string(table)};
    std::string line;
    // Drops the heading line before the loop.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local_text, remote_text, state, queues, timer, retransmits, uid;
        // Lines with fewer than eight fields are skipped.
        if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid)) continue;
        const auto line_local = read_end(local_text, ipv6);
        const auto line_remote = read_end(remote_text, ipv6);
        // loopback_peer_owner passes the peer as `local`, so the match is the peer's own socket,
        // whose local end is the peer, and not the listener's accepted socket.
        if (!line_local || !line_remote || *line_local != local || *line_remote != remote) continue;
        // All digits and at most ten of them, so stoul below neither throws on letters nor
        // overflows an unsigned long of 64 bits.
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos || uid.size() > 10) continue;
        return static_cast<uid_t>(std::stoul(uid));
    }
    return std::nullopt;
}

PeerOwner loopback_peer_owner(const SocketEnd& peer, const SocketEnd& listener_end) {
    bool readable = false;
    for (const auto& [path, ipv6] : {std::pair{"/proc/net/tcp", false}, std::pair{"/proc/net/tcp6", true}}) {
        const auto table = read_text(path);
        if (!table) continue;
        readable = true;
        // A readable table without a match falls through to the next one; a match in either table
        // ends the search.
        if (const auto owner = socket_owner_in_table(*table, ipv6, peer, listener_end))
            return *owner == ::geteuid() ? PeerOwner::same_user : PeerOwner::other_user;
    }
    return readable ? PeerOwner::other_user : PeerOwner::unknown;
}

}  // namespace velmara::google_auth
