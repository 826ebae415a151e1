// Any bytes as the configure_line arguments: the decoder must not crash, must fail with the
// command's error prefix, and a decoded line must go through from_resolved_line safely.

#include "core/common/json_reader.hpp"
#include "core/transport/resolved_line.hpp"
#include "core/transport/sip_config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // The reader alone, with descriptions of whatever it reads.
    auto value = velmara::json::parse(text);
    if (value.ok()) (void)velmara::json::describe(value.value());

    auto line = velmara::sip::decode_resolved_line(text);
    if (!line.ok()) {
        if (line.error().detail.rfind("invalid args ", 0) != 0) __builtin_trap();
        return 0;
    }
    auto config = velmara::sip::SipConfig::from_resolved_line(line.value(), "fuzz-password");
    if (config.ok()) {
        for (char c : config.value().username)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
        (void)config.value().to_debug_string();
    }
    return 0;
}
