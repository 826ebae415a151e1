#pragma once
// The JSON header of a call-diagnostics body: the folder to create and its files in payload order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::call_diagnostics {

struct DiagnosticsFile {
    std::string name;
    std::uint64_t size = 0;
    bool operator==(const DiagnosticsFile&) const = default;
};

struct DiagnosticsDirectory {
    std::string folder;
    std::vector<DiagnosticsFile> files;
    bool operator==(const DiagnosticsDirectory&) const = default;
};

// Reads the header text strictly (RFC 8259, UTF-8): each record an object (keys in any order,
// unknown keys skipped whatever their value, a repeated or missing key refused) or an array of
// exactly its values in order (folder then files; name then size); sizes are integers from 0 to
// 2^64 - 1 without fraction or exponent; strings are unescaped; only JSON white space around the
// value. Nothing when the text is not such a header.
std::optional<DiagnosticsDirectory> read_diagnostics_header(std::string_view text);

}  // namespace velmara::call_diagnostics
