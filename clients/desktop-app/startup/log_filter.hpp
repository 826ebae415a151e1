#pragma once
// The log filter: which records pass, by target and level. The grammar is the usual
// environment-filter one, reduced to what the program uses: comma-separated directives, each
// either a bare level ("info") or "target=level" ("velmara_core=debug"). A directive's target
// covers itself and its child modules ("velmara_core" covers "velmara_core::transport"); the
// directive with the longest matching target wins, a bare level applies to every other target.

#include "core/common/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::desktop {

// Most verbose level a directive lets through. `off` lets nothing through.
enum class LevelFilter { off, error, warn, info, debug, trace };

struct LogDirective {
    std::string target;  // empty for a bare level
    LevelFilter level = LevelFilter::off;

    bool operator==(const LogDirective&) const = default;
};

class LogFilter {
public:
    // Nothing when the text is not a filter (an unknown level, a malformed target, an empty
    // directive list). Blanks around directives are ignored; empty directives ("info,,") are skipped.
    static std::optional<LogFilter> parse(std::string_view text);

    bool enabled(std::string_view target, log::Level level) const;
    // The level in force for a target: the longest matching directive, else the bare level, else off.
    LevelFilter level_for(std::string_view target) const;

    const std::vector<LogDirective>& directives() const { return directives_; }

private:
    std::vector<LogDirective> directives_;
};

inline constexpr std::string_view default_log_filter = "info,velmara_core=debug,desktop_app_lib=debug";

// The filter to use: `variable` (the value of VELMARA_LOG, when set) when it parses, else the default.
LogFilter choose_log_filter(const char* variable);

}  // namespace velmara::desktop
