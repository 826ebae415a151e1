#pragma once
// Process logging of the desktop program: one sink chosen at start (the file desktop.log in the
// user's state folder, else standard error), one filter, one line per record. Every record of the
// process goes through it, the calling core's included (velmara::log's sink).

#include "clients/desktop-app/startup/log_filter.hpp"
#include "core/common/log.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmara::desktop {

inline constexpr std::string_view log_target = "desktop_app_lib";
inline constexpr std::string_view log_file_name = "desktop.log";
inline constexpr std::string_view start_line_file =
    "Velmara desktop shell starting \xE2\x80\x94 logging to $XDG_STATE_HOME/Velmara/logs";
inline constexpr std::string_view start_line_stderr =
    "Velmara desktop shell starting \xE2\x80\x94 registration logging to stderr";

// The environment values that place and filter the log (nullptr when a variable is unset).
struct LogEnvironment {
    const char* xdg_state_home = nullptr;
    const char* home = nullptr;
    const char* filter = nullptr;  // VELMARA_LOG

    static LogEnvironment from_process();
};

// $XDG_STATE_HOME/Velmara/logs. An unset, empty or relative XDG_STATE_HOME is ignored, as the XDG
// rules say, in favour of $HOME/.local/state; nothing when HOME gives no absolute folder either.
std::optional<std::string> log_folder(const LogEnvironment& env);

// One log line without its end: timestamp (UTC, microseconds), level, target, message, then the
// fields as name=value. Control characters in the message and values are escaped, so a record is
// always exactly one line. `colour` adds ANSI colours to the level (terminals only).
std::string format_log_line(const log::Record& record, std::chrono::system_clock::time_point when, bool colour);

// The line that marks lines the log could not keep (a full disk), written before the first line
// that goes in again: "log lines dropped: N, disk full from <UTC> to <UTC>" ("not written" for
// another refusal than a full disk or quota).
std::string log_gap_text(std::uint64_t dropped, int error, std::chrono::system_clock::time_point from,
                         std::chrono::system_clock::time_point to);

enum class LogSinkKind { file, standard_error };

// The log file is rotated by size: a write that would take it past `max_file_bytes` first moves it
// to desktop.log.1 (desktop.log.1 to .2, and so on; the oldest beyond `kept_files` goes), each file
// private to the user like the log itself.
struct LogRotation {
    std::uint64_t max_file_bytes = 10 * 1024 * 1024;
    int kept_files = 3;
};

struct LoggingStarted {
    LogSinkKind sink = LogSinkKind::standard_error;
    std::string file_path;  // when sink is file
};

// Chooses the sink (creating the folder 0700 and opening the file for appending, 0600), installs
// it with the chosen filter for every record of the process, and writes the start line. Later calls
// replace the sink (tests); the program calls it once, before anything else.
LoggingStarted start_logging(const LogEnvironment& env, const LogRotation& rotation = {});

// Stops writing to the sink installed by start_logging and closes its file (tests).
void stop_logging();

// Whether the installed filter lets a record through (false before start_logging).
bool log_enabled(std::string_view target, log::Level level);

// Writes one line for a record through the installed sink, bypassing velmara::log (used by the
// routing of the toolkit's own messages, whose targets are not velmara's).
void write_log_record(const log::Record& record);

}  // namespace velmara::desktop
