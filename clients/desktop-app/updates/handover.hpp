#pragma once
// The restart into a new program: the old process starts the new one and leaves; the new one
// waits for the old one to have ended before it claims the single instance and opens the
// webview's storage, so exactly one instance runs afterwards and no two share a profile.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace velmara::updates {

// Set only in the environment of a restarted program: the process id it waits for.
inline constexpr const char* restart_after_variable = "VELMARA_RESTART_AFTER_PID";

// The longest the new program waits; after that it goes on (the old one then answers as the
// running instance, or has gone meanwhile).
inline constexpr std::chrono::milliseconds handover_limit{20000};

// The process id `text` names, if it is one (a positive decimal number, nothing else).
std::optional<pid_t> parse_process_id(const char* text);

enum class Handover { none, previous_ended, gave_up };

// Reads and removes the variable; when it names a process, waits until that process has ended or
// `limit` has passed.
Handover wait_for_previous_instance(std::chrono::milliseconds limit = handover_limit);

}  // namespace velmara::updates
