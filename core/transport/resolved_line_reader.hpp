#pragma once
// The line record's reader itself, for a command table that has parsed the arguments already.

#include "core/common/json_record.hpp"
#include "core/transport/resolved_line.hpp"

namespace velmara::sip {

// Reads the `config` member of the `configure_line` command's arguments, parsed with
// Members::by_key (the last of repeated keys, as a map holds it), as decode_resolved_line does.
json::Fault read_resolved_line(const json::Value& config, ResolvedLine& line);

}  // namespace velmara::sip
