#include "clients/desktop-app/call_diagnostics/diagnostics_header.hpp"

#include "core/common/json_record.hpp"

#include <array>

namespace velmara::call_diagnostics {
namespace {

// Members as written, so that a repeated key is refused rather than the last one taken.
constexpr json::RecordRules file_rules{"struct DiagnosticsFile", true, true};
constexpr json::RecordRules directory_rules{"struct DiagnosticsDirectory", true, true};

json::Fault read_size(const json::Value& value, std::uint64_t& out) {
    // Only a plain integer: 1.0 and 1e3 are sizes no writer of ours produces.
    return json::read_unsigned(value, out, "u64");
}

constexpr std::array<json::Field<DiagnosticsFile>, 2> file_fields{{
    {"name", true, [](const json::Value& v, DiagnosticsFile& f) { return json::read_text(v, f.name); }},
    {"size", true, [](const json::Value& v, DiagnosticsFile& f) { return read_size(v, f.size); }},
}};

json::Fault read_file(const json::Value& value, DiagnosticsFile& out) {
    return json::read_record(value, out, file_rules, file_fields);
}

constexpr std::array<json::Field<DiagnosticsDirectory>, 2> directory_fields{{
    {"folder", true, [](const json::Value& v, DiagnosticsDirectory& d) { return json::read_text(v, d.folder); }},
    {"files", true, [](const json::Value& v, DiagnosticsDirectory& d) { return json::read_list(v, d.files, read_file); }},
}};

}  // namespace

std::optional<DiagnosticsDirectory> read_diagnostics_header(std::string_view text) {
    auto value = json::parse(text, json::Members::as_written);
    if (!value.ok()) return std::nullopt;
    DiagnosticsDirectory out;
    if (json::read_record(*value, out, directory_rules, directory_fields)) return std::nullopt;
    return out;
}

}  // namespace velmara::call_diagnostics
