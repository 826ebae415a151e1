// Any bytes as a KEY=value file: parse_env_file must not crash, and every map it returns must
// build a line (or fail) without crashing either.

#include "core/transport/sip_config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = velmara::sip::parse_env_file(text);
    if (!settings.ok()) {
        if (settings.error().detail.rfind("invalid SIP config line ", 0) != 0) __builtin_trap();
        return 0;
    }
    for (const auto& [key, value] : settings.value()) {
        (void)key;
        // Double quotes go first, single quotes last, so no value begins or ends with a single quote.
        if (!value.empty() && (value.front() == '\'' || value.back() == '\'')) __builtin_trap();
    }
    auto config = velmara::sip::SipConfig::from_map(settings.value(), "fuzz");
    if (config.ok()) {
        const auto& c = config.value();
        if (c.username.empty() || c.password.empty() || c.domain.empty() || c.codecs.empty()) __builtin_trap();
        if (c.invite_auth_max_attempts < 1 || c.invite_auth_max_attempts > 10) __builtin_trap();
        // The password is redacted: another password gives the same text. (Looking for the password
        // inside the text is no test: "s=1, push=non" is part of the text of every line.)
        velmara::sip::SipConfig other = c.clone();
        other.password = c.password + "x";
        if (c.to_debug_string() != other.to_debug_string()) __builtin_trap();
    }
    return 0;
}
