// libFuzzer target: any byte stream through the TLS Content-Length framing, cut into reads at
// points the input chooses, with the framing's own promises checked on every step.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/transport/net/tls_framing.hpp"

using namespace velmara::sip;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the read size, as a TLS read would deliver up to 4096 bytes.
    const std::size_t chunk = 1 + data[0] * 16;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    TlsFramer framer;
    std::size_t taken = 0;
    while (!rest.empty()) {
        const std::string_view read = rest.substr(0, chunk);
        rest.remove_prefix(read.size());
        framer.append(read);
        for (int steps = 0; steps < 64; ++steps) {
            TlsFramer::Step step = framer.next();
            if (std::holds_alternative<TlsFramer::NeedMore>(step)) break;
            if (auto* message = std::get_if<std::string>(&step)) {
                // A message is valid UTF-8, ends its head with a blank line and stays in bounds.
                check(!utf8_error(*message).has_value());
                const std::size_t head_end = message->find("\r\n\r\n");
                check(head_end != std::string::npos && head_end + 4 <= kMaxTlsHeadBytes);
                check(message->size() - head_end - 4 <= kMaxTlsBodyBytes);
                taken += message->size();
                continue;
            }
            if (auto* refused = std::get_if<OversizedMessage>(&step)) {
                // Refused for a body over the bound, never for one within it; its head is whole.
                check(refused->size > kMaxTlsBodyBytes && refused->head.ends_with("\r\n\r\n"));
                check(refused->head.size() <= kMaxTlsHeadBytes && !utf8_error(refused->head).has_value());
                continue;
            }
            const auto& failure = std::get<TlsFramer::Failure>(step);
            check(!failure.error.detail.empty());
            if (failure.fatal || failure.resync_snapshot) check(framer.buffered() == 0);
            if (failure.fatal || !failure.resync_snapshot) break;  // the reader stops here
        }
        // Memory stays bounded whatever the peer sends.
        check(framer.buffered() <= kMaxTlsHeadBytes + kMaxTlsBodyBytes + chunk);
    }
    (void)taken;
    return 0;
}
