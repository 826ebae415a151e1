/*
 * Frames a second launch's arguments and working folder for the single-instance socket, and reads
 * such a frame back piece by piece. encode_second_launch checks the argument count and encoded
 * size against the limits the reader applies, then puts the JSON length in front as four
 * big-endian bytes. SecondLaunchReader buffers what it is fed until the prefix and then the whole
 * body have arrived. It then parses and checks the body and ends in complete or refused; refuse
 * clears the buffer and records why.
 */
#include "clients/desktop-app/shell/second_launch.hpp"

#include "core/common/json_reader.hpp"

#include <nlohmann/json.hpp>

namespace velmara::shell {

Result<std::string> encode_second_launch(const SecondLaunch& launch) {
    if (launch.arguments.size() > max_second_launch_arguments)
        return CoreError::contract("a second launch holds more than " + std::to_string(max_second_launch_arguments) +
                                   " arguments");
    nlohmann::json body = nlohmann::json::object();
    body["args"] = launch.arguments;
    body["cwd"] = launch.working_folder;
    // The replace handler swaps invalid UTF-8 in arguments or the folder for a replacement
    // character instead of throwing.
    const auto text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > max_second_launch_bytes)
        return CoreError::contract("a second launch of " + std::to_string(text.size()) + " bytes exceeds " +
                                   std::to_string(max_second_launch_bytes) + " bytes");
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(text.size());
    // Big-endian: byte 0 takes bits 24 to 31, so a 300-byte body is framed as 00 00 01 2C. The
    // size check above keeps the length within 32 bits.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    return frame + text;
}

SecondLaunchReader::State SecondLaunchReader::refuse(std::string why) {
    refusal_ = std::move(why);
    buffer_.clear();
    return state_ = State::refused;
}

SecondLaunchReader::State SecondLaunchReader::feed(std::string_view bytes) {
    if (state_ == State::refused) return state_;
    // A complete reader accepts only empty feeds; any further byte refuses the whole message.
    if (state_ == State::complete) {
        if (!bytes.empty()) return refuse("bytes after the message");
        return state_;
    }
    buffer_.append(bytes);
    if (!have_length_) {
        if (buffer_.size() < 4) return state_;
        length_ = 0;
        for (int i = 0; i < 4; ++i) length_ = (length_ << 8) | static_cast<unsigned char>(buffer_[i]);
        buffer_.erase(0, 4);
        have_length_ = true;
        // Checked as soon as the prefix is known, before waiting for the body it announces.
        if (length_ > max_second_launch_bytes)
            return refuse("a message of " + std::to_string(length_) + " bytes exceeds " +
                          std::to_string(max_second_launch_bytes) + " bytes");
    }
    if (buffer_.size() < length_) return state_;
    // Exactly one message per connection: extra bytes in the same feed refuse it instead of being
    // kept for a next one.
    if (buffer_.size() > length_) return refuse("bytes after the message");

    const auto body = json::parse(buffer_);
    buffer_.clear();
    // The body must be a JSON object whose "args" is an array of strings, each one checked.
    if (!body.ok() || !body.value().as_object()) return refuse("the message is not a JSON object");
    const auto* args = body.value().find("args");
    const auto* list = args ? args->as_array() : nullptr;
    if (!list) return refuse("the message has no argument list");
    if (list->size() > max_second_launch_arguments)
        return refuse("the message holds " + std::to_string(list->size()) + " arguments, more than " +
                      std::to_string(max_second_launch_arguments));
    SecondLaunch message;
    for (const auto& argument : *list) {
        const auto* text = argument.as_string();
        if (!text) return refuse("an argument is not a text");
        message.arguments.push_back(*text);
    }
    // "cwd" is optional, and without it the working folder stays empty; when present it must be a
    // string.
    if (const auto* cwd = body.value().find("cwd")) {
        const auto* text = cwd->as_string();
        if (!text) return refuse("the working folder is not a text");
        message.working_folder = *text;
    }
    message_ = std::move(message);
    return state_ = State::complete;
}

}  // namespace velmara::shell
