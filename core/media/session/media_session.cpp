// The parts of the media session that need no network: test-aid flags, the transmit gain and
// the payload-type profiles.

#include "core/media/session/media_session.hpp"

#include <cstdlib>
#include <string_view>

#include "core/media/session/media_loop.hpp"

namespace velmara::media {

// Only these exact texts count, so "1 ", "True" or "on" all read as false.
bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    const std::string_view v(value);
    return v == "1" || v == "true" || v == "TRUE" || v == "yes" || v == "YES";
}

// An unset variable becomes nullopt, which tx_gain_from_text maps to a factor of exactly 1.
float read_tx_gain() {
    const char* value = std::getenv("VELMARA_TX_GAIN_DB");
    return tx_gain_from_text(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::optional<RtpMediaProfile> rtp_media_profile(std::uint8_t payload_type) {
    switch (payload_type) {
        // The fields are sample rate, samples per 20 ms frame, RTP timestamp step, payload type
        // and codec; G.722 carries 320 samples but steps the timestamp by 160.
        case 0: return RtpMediaProfile{8000, 160, 160, 0, AudioCodec::Pcmu};
        case 9: return RtpMediaProfile{16000, 320, 160, 9, AudioCodec::G722};
        default: return std::nullopt;
    }
}

// The base session has no live stream, so the receiver already holds the error when it is
// returned.
runtime::OneShotReceiver<Status> MediaSession::send_event(std::uint8_t, std::uint8_t) {
    auto [sender, receiver] = runtime::one_shot<Status>();
    sender.send(CoreError::actor("no RTP stream to carry the key"));
    return std::move(receiver);
}

namespace {
class NoopActivityGuard final : public ActivityGuard {};
}  // namespace

// Each call returns a new guard that holds nothing, so releasing it has no effect.
std::unique_ptr<ActivityGuard> NoopActivityHook::begin(std::string_view) {
    return std::make_unique<NoopActivityGuard>();
}

}  // namespace velmara::media
