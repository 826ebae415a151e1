// Any bytes as what a second launch sends over the single-instance socket, read whole and in
// pieces: the reader must not crash, must come to the same end however the bytes arrive, and what
// it takes must be within its bounds and read back the same once framed again. (Why it refuses may
// differ: bytes after the message are seen before or after the message itself is read.)

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clients/desktop-app/shell/second_launch.hpp"

namespace {

using velmara::shell::SecondLaunchReader;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the size of the pieces the rest arrives in.
    const std::size_t piece = data[0] % 16 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    SecondLaunchReader whole;
    whole.feed(bytes);
    SecondLaunchReader pieces;
    for (std::size_t at = 0; at < bytes.size(); at += piece) pieces.feed(bytes.substr(at, piece));
    if (whole.state() != pieces.state()) __builtin_trap();
    if (whole.state() != SecondLaunchReader::State::complete) return 0;

    const auto& message = whole.message();
    if (!(message == pieces.message())) __builtin_trap();
    if (message.arguments.size() > velmara::shell::max_second_launch_arguments) __builtin_trap();
    const auto framed = velmara::shell::encode_second_launch(message);
    if (!framed.ok()) return 0;  // escaping may make the framed text longer than what came in
    SecondLaunchReader again;
    if (again.feed(framed.value()) != SecondLaunchReader::State::complete || !(again.message() == message))
        __builtin_trap();
    return 0;
}
