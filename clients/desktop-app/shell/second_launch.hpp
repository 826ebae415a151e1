#pragma once
// What a second launch of the program sends to the running one over the single-instance socket,
// and the rules the running one reads it by. The sender is outside input: a message is bounded in
// size and in arguments, and is refused whole when it breaks a rule.
//
// Wire form: a 4-byte big-endian length, then that many bytes of JSON {"args": [text...], "cwd":
// text}. The running instance answers "ok\n" once it has taken the message, then closes.

#include "core/common/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::shell {

inline constexpr std::size_t max_second_launch_bytes = 64 * 1024;
inline constexpr std::size_t max_second_launch_arguments = 64;
inline constexpr std::string_view second_launch_answer = "ok\n";

struct SecondLaunch {
    std::vector<std::string> arguments;  // the command line after the program's name
    std::string working_folder;

    bool operator==(const SecondLaunch&) const = default;
};

// The framed message; fails when it would break the reader's bounds.
Result<std::string> encode_second_launch(const SecondLaunch& launch);

// Reads one message from the bytes of a connection as they arrive.
class SecondLaunchReader {
public:
    enum class State { incomplete, complete, refused };

    // Takes the next received bytes. Once complete or refused, the state stays.
    State feed(std::string_view bytes);
    State state() const { return state_; }
    // Why the message was refused (state refused).
    const std::string& refusal() const { return refusal_; }
    // The message (state complete).
    const SecondLaunch& message() const { return message_; }

private:
    State refuse(std::string why);

    State state_ = State::incomplete;
    std::string buffer_;
    std::uint32_t length_ = 0;
    bool have_length_ = false;
    std::string refusal_;
    SecondLaunch message_;
};

}  // namespace velmara::shell
