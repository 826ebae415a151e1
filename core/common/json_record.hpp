#pragma once
// Records read from the strict JSON reader's values, with the messages users of the front-end's
// bridge know: "missing field `seatId`", "duplicate field `id`", "invalid type: string \"x\",
// expected a boolean", "invalid value: integer `-1`, expected u32", "invalid length 2, expected
// struct IncomingCall with 2 elements". A record is a JSON object (its fields by key, other keys
// skipped) or a JSON array of its fields' values in declaration order.

#include "core/common/error.hpp"
#include "core/common/json_reader.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::json {

// A reader's message, or nothing when the value was read.
using Fault = std::optional<std::string>;

std::string invalid_type(const Value& value, std::string_view expected);
std::string invalid_value(const Value& value, std::string_view expected);

Fault read_text(const Value& value, std::string& out);
Fault read_optional_text(const Value& value, std::optional<std::string>& out);
Fault read_bool(const Value& value, bool& out);
Fault read_optional_bool(const Value& value, std::optional<bool>& out);
Fault read_text_list(const Value& value, std::vector<std::string>& out);

// A whole number from 0 to the type's largest value: 1.0 and 1e0 are not integers.
template <class Unsigned>
Fault read_unsigned(const Value& value, Unsigned& out, std::string_view type_name) {
    if (const auto* n = std::get_if<std::uint64_t>(&value.data)) {
        if (*n > std::numeric_limits<Unsigned>::max()) return invalid_value(value, type_name);
        out = static_cast<Unsigned>(*n);
        return std::nullopt;
    }
    if (std::holds_alternative<std::int64_t>(value.data)) return invalid_value(value, type_name);
    return invalid_type(value, type_name);
}

template <class Unsigned>
Fault read_optional_unsigned(const Value& value, std::optional<Unsigned>& out, std::string_view type_name) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    Unsigned n{};
    if (auto fault = read_unsigned(value, n, type_name)) return fault;
    out = n;
    return std::nullopt;
}

template <class Record>
struct Field {
    std::string_view key;
    bool required;  // an optional field left out of an object takes its empty value
    Fault (*read)(const Value&, Record&);
};

struct RecordRules {
    std::string_view expected;  // the record as type errors name it: "struct SoftphoneState"
    // A key given twice in one object is an error ("duplicate field"); needs an object parsed with
    // Members::as_written (an object parsed by key never repeats one).
    bool refuse_repeated_keys = true;
    // The array form must hold exactly one value per field. Otherwise optional fields may be left
    // off its end.
    bool exact_array_length = true;
};

template <class Record, std::size_t N>
Fault read_record(const Value& value, Record& out, const RecordRules& rules,
                  const std::array<Field<Record>, N>& fields) {
    if (const Object* object = value.as_object()) {
        std::array<bool, N> seen{};
        for (const auto& [key, member_value] : *object) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != key) continue;
                if (seen[i] && rules.refuse_repeated_keys) return "duplicate field `" + std::string(key) + "`";
                if (auto fault = fields[i].read(member_value, out)) return fault;
                seen[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required && !seen[i]) return "missing field `" + std::string(fields[i].key) + "`";
        return std::nullopt;
    }
    if (const Array* elements = value.as_array()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (i < elements->size()) {
                if (auto fault = fields[i].read((*elements)[i], out)) return fault;
            } else if (fields[i].required || rules.exact_array_length) {
                // The length is the number of elements there were, as sequence readers report it.
                return "invalid length " + std::to_string(elements->size()) + ", expected " +
                       std::string(rules.expected) + " with " + std::to_string(N) + " elements";
            }
        }
        if (elements->size() > N)
            return "invalid length " + std::to_string(elements->size()) + ", expected fewer elements in array";
        return std::nullopt;
    }
    return invalid_type(value, rules.expected);
}

// A record that may be null.
template <class Record, std::size_t N>
Fault read_optional_record(const Value& value, std::optional<Record>& out, const RecordRules& rules,
                           const std::array<Field<Record>, N>& fields) {
    if (value.is_null()) {
        out.reset();
        return std::nullopt;
    }
    Record record{};
    if (auto fault = read_record(value, record, rules, fields)) return fault;
    out = std::move(record);
    return std::nullopt;
}

// A list whose every element is read by `read`.
template <class T, class Read>
Fault read_list(const Value& value, std::vector<T>& out, Read read) {
    const Array* items = value.as_array();
    if (!items) return invalid_type(value, "a sequence");
    std::vector<T> list;
    list.reserve(items->size());
    for (const Value& item : *items) {
        T element{};
        if (auto fault = read(item, element)) return fault;
        list.push_back(std::move(element));
    }
    out = std::move(list);
    return std::nullopt;
}

// One argument of a command, the member `key` of the page's argument object (`arguments_json`),
// read by `read`. Failures are the command's error in the bridge's wording, as CoreError::Actor:
// "invalid args `state` for command `report_softphone_state`: missing field `callActive`".
template <class T, class Read>
Result<T> read_argument(std::string_view arguments_json, std::string_view command, std::string_view key, Read read,
                        Members members = Members::as_written) {
    auto arguments = parse(arguments_json, members);
    if (!arguments.ok())
        return CoreError::actor("invalid args for command `" + std::string(command) + "`: " + arguments.error().detail);
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
    const Value* argument = arguments->find(key);
    if (!argument)
        return CoreError::actor(prefix + "command " + std::string(command) + " missing required key " +
                                std::string(key));
    T out{};
    if (Fault fault = read(*argument, out)) return CoreError::actor(prefix + *fault);
    return out;
}

}  // namespace velmara::json
