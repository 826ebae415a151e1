/*
 * Holds either a value or an error text in one variant, and ok() tells which one is present.
 * value() and error() read through std::get, so reading the side that is absent throws
 * std::bad_variant_access. TextStatus is the form with no value, built with done() or fail().
 */
#pragma once
// Values or error texts: at the command boundary every failure is one plain text.

#include <string>
#include <utility>
#include <variant>

namespace velmara {

struct ErrorText {
    std::string text;
    bool operator==(const ErrorText&) const = default;
};

template <class T>
class TextResult {
public:
    TextResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    TextResult(ErrorText error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    // On an rvalue result the value is moved out of the variant, leaving the result's copy
    // moved-from.
    T&& value() && { return std::get<0>(std::move(state_)); }
    const std::string& error() const { return std::get<1>(state_).text; }

private:
    std::variant<T, ErrorText> state_;
};

struct Done {
    bool operator==(const Done&) const = default;
};
using TextStatus = TextResult<Done>;
inline TextStatus done() { return Done{}; }
inline ErrorText fail(std::string text) { return ErrorText{std::move(text)}; }

}  // namespace velmara
