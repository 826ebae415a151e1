#pragma once
// Cutting SIP messages out of a TLS byte stream by their Content-Length, and what both transports
// apply to what they hand on: the size bounds and the UTF-8 check. Pure: bytes in, messages or
// errors out, no I/O.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/common/error.hpp"

namespace velmara::sip {

// The longest SIP message a connection takes (a real INVITE with a large SDP is a few KiB).
inline constexpr std::size_t kMaxSipMessageBytes = 64 * 1024;
// A longer message up to this size is refused alone; beyond it the connection ends, as its peer
// is no SIP peer.
inline constexpr std::uint64_t kMaxSkippedSipMessageBytes = 16 * 1024 * 1024;

// A message longer than kMaxSipMessageBytes: read to its end and dropped, the stream goes on.
struct OversizedMessage {
    // Its start line and header lines up to the blank line, when they came within the first
    // kMaxSipMessageBytes (enough to answer a request); else empty.
    std::string head;
    std::uint64_t size = 0;  // the whole message, in bytes

    bool operator==(const OversizedMessage&) const = default;
};

// Bounds against a peer that never ends a head or declares a huge body. A body beyond
// kMaxTlsBodyBytes is skipped and its message refused alone, up to kMaxSkippedSipMessageBytes of
// body; a longer one ends the stream.
inline constexpr std::size_t kMaxTlsHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxTlsBodyBytes = kMaxSipMessageBytes;

// The first UTF-8 fault of `bytes` as text ("invalid utf-8 sequence of 1 bytes from index 4",
// "incomplete utf-8 byte sequence from index 7"), or nothing when the bytes are valid UTF-8.
std::optional<std::string> utf8_error(std::string_view bytes);

// True for a non-empty text made only of CR and LF: a keep-alive, not a message.
bool is_keepalive_text(std::string_view text);

// The start line and header lines of a message (up to and with its blank line) found in its first
// bytes, when they are there whole and in UTF-8; else empty.
std::string message_head(std::string_view start);

class TlsFramer {
public:
    // More bytes are needed before a message can be cut.
    struct NeedMore {};

    struct Failure {
        CoreError error;
        // Set when the buffer was emptied to resynchronise: the first 600 characters of the
        // offending head, for the warning.
        std::optional<std::string> resync_snapshot;
        // The stream cannot go on (a frame beyond the size bounds): close it.
        bool fatal = false;
    };

    using Step = std::variant<std::string, OversizedMessage, NeedMore, Failure>;

    // Appends bytes read from the stream.
    void append(std::string_view bytes);

    // Cuts the next whole message (head, blank line and Content-Length bytes of body) from the
    // buffer. Leading CR and LF bytes are keep-alives and are dropped. A message with a body over
    // kMaxTlsBodyBytes comes back as an OversizedMessage at once, and its body is dropped as it
    // arrives. After a fatal failure every later call gives the same failure.
    Step next();

    // Bytes held but not yet returned (after next(), never counting leading keep-alives).
    std::size_t buffered() const { return buffer_.size(); }

    // Body bytes of a refused message still to come and be dropped.
    std::uint64_t skipping() const { return skip_; }

private:
    Failure fail_for_good(std::string text);

    std::string buffer_;
    std::uint64_t skip_ = 0;
    std::optional<Failure> fatal_;
};

}  // namespace velmara::sip
