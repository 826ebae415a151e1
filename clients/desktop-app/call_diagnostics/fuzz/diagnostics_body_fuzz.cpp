// Any bytes as a call-diagnostics body, and as a header text: the checks must not crash, must
// fail only with their fixed texts, and what they accept must hold together (valid names, at most
// 256 files, sizes that add up to the payload); an accepted header read back from its plain
// re-serialisation must be the same.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "clients/desktop-app/call_diagnostics/diagnostics_bundle.hpp"
#include "clients/desktop-app/call_diagnostics/diagnostics_header.hpp"

namespace {

using namespace velmara::call_diagnostics;

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string serialise(const DiagnosticsDirectory& directory) {
    std::string out = "{\"folder\":" + quoted(directory.folder) + ",\"files\":[";
    for (std::size_t i = 0; i < directory.files.size(); ++i) {
        if (i) out += ',';
        out += "{\"name\":" + quoted(directory.files[i].name) + ",\"size\":" + std::to_string(directory.files[i].size) + "}";
    }
    return out + "]}";
}

bool known_text(const std::string& text) {
    for (const char* known : {"invalid diagnostics bundle", "invalid diagnostics header", "invalid diagnostics directory",
                              "invalid diagnostics file", "invalid diagnostics size", "diagnostics bundle exceeds 26 MiB",
                              "diagnostics file sizes do not match payload"})
        if (text == known) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (auto header = read_diagnostics_header(bytes)) {
        auto again = read_diagnostics_header(serialise(*header));
        if (!again || *again != *header) __builtin_trap();
    }

    auto bundle = validate_diagnostics_body(bytes);
    if (!bundle.ok()) {
        if (!known_text(bundle.error())) __builtin_trap();
        return 0;
    }
    const auto& directory = bundle.value().directory;
    if (!is_valid_name(directory.folder) || directory.files.size() > max_files) __builtin_trap();
    std::uint64_t sum = 0;
    for (const auto& file : directory.files) {
        if (!is_valid_name(file.name)) __builtin_trap();
        sum += file.size;
    }
    if (sum > max_payload_bytes || bundle.value().payload_offset + sum != size) __builtin_trap();
    return 0;
}
