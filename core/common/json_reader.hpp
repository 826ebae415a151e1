#pragma once
// A small strict JSON reader (RFC 8259) for the records the front-end and the program hand to
// native code (the SIP line, the desktop shell's records). Its failure texts follow the wording
// users of the front-end's bridge already know: "EOF while parsing a value at line 1 column 0",
// "expected `,` or `}` at line 3 column 7", and its value descriptions ("integer `5`",
// "string \"x\"", "sequence", "map") feed the record readers' "invalid type: ..., expected ..."
// texts (json_record.hpp).

#include "core/common/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmara::json {

struct Value;
struct Member;

using Array = std::vector<Value>;
// An object's members, ordered as `parse` was asked to keep them (see Members).
using Object = std::vector<Member>;

struct Null {
    bool operator==(const Null&) const = default;
};

// Numbers keep the reader's three kinds: a non-negative integer that fits 64 bits, a negative
// one that fits 64 bits, and everything else (fraction, exponent, larger integers, -0) as double.
struct Value {
    std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

    bool is_null() const { return std::holds_alternative<Null>(data); }
    const std::string* as_string() const { return std::get_if<std::string>(&data); }
    const Array* as_array() const { return std::get_if<Array>(&data); }
    const Object* as_object() const { return std::get_if<Object>(&data); }

    // The member `key` of an object (the last one when the text repeats it); nullptr when absent
    // or when this is not an object.
    const Value* find(std::string_view key) const;

    bool operator==(const Value&) const;
};

struct Member {
    std::string key;
    Value value;

    bool operator==(const Member&) const = default;
};

// Nesting deeper than this many arrays and objects is refused ("recursion limit exceeded").
inline constexpr int kMaxDepth = 127;

// How objects keep their members.
enum class Members {
    // Sorted by key in byte order, the last of repeated keys kept: an object as a map holds it,
    // which is how the line record has always been read.
    by_key,
    // As written, repeated keys included, so that a record reader can refuse a repeated key and
    // report faults in the order of the text.
    as_written,
};

// Parses one JSON text (surrounding white space allowed, nothing else after the value).
// Failure: CoreError::Actor holding the reader's message with its line and column.
Result<Value> parse(std::string_view text, Members members = Members::by_key);

// How a value is named in type errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence" or "map".
std::string describe(const Value& value);

}  // namespace velmara::json
