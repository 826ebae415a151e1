#pragma once
// A call-diagnostics bundle from the page: a big-endian 32-bit header length, the JSON header
// (folder and files), then each file's bytes in list order. The whole body is checked against
// fixed limits before anything touches the disk; then one new folder is made and every file is
// created in it as a new file. Nothing here writes a log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "clients/desktop-app/call_diagnostics/diagnostics_header.hpp"
#include "clients/desktop-app/common/text_result.hpp"

namespace velmara::call_diagnostics {

inline constexpr std::size_t max_body_bytes = 27 * 1024 * 1024;
inline constexpr std::uint32_t max_header_bytes = 64 * 1024;
inline constexpr std::size_t max_files = 256;
inline constexpr std::uint64_t max_payload_bytes = 26 * 1024 * 1024;
inline constexpr std::size_t max_name_bytes = 200;

// The folder, under the application's data folder, that holds the saved bundles.
inline constexpr std::string_view diagnostics_folder_name = "call-diagnostics";

// 1 to 200 bytes of ASCII letters, digits, '-', '.' and '_', and neither "." nor "..".
bool is_valid_name(std::string_view name);

struct ValidBundle {
    DiagnosticsDirectory directory;
    std::size_t payload_offset = 0;  // where the first file's bytes start
};

// The checks, in order; the first that fails gives its text.
TextResult<ValidBundle> validate_diagnostics_body(std::string_view body);

// Checks the body, then writes it under `base_folder` (made with its missing parents, each 0700):
// the new folder `base_folder/<folder>` (0700) and each file in it, created exclusively (0600,
// never through a symbolic link) and written whole. The new folder's full path, or the
// check's text, or the system's error text; a failure after the folder was made removes the folder
// and every file this save wrote.
TextResult<std::string> write_diagnostics_bundle(const std::string& base_folder, std::string_view body);

// Turns the Base64 text the page's bridge carries into the body, in place: a text longer than the
// largest body can need is refused before decoding ("invalid diagnostics bundle"); text that is
// not Base64 is "expected a binary diagnostics body".
TextStatus decode_diagnostics_body(std::string& base64);

}  // namespace velmara::call_diagnostics
