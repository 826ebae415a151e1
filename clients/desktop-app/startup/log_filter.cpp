/*
 * Parses a comma-separated log filter of lone levels, lone targets and target=level directives,
 * and answers per record whether its target and level pass. parse builds the directive list,
 * level_for picks the one that applies to a target, and enabled compares the record's level with
 * it. choose_log_filter falls back to default_log_filter when the variable is unset or does not
 * parse.
 */
#include "clients/desktop-app/startup/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace velmara::desktop {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<LevelFilter> parse_level(std::string_view text) {
    struct Name {
        std::string_view name;
        LevelFilter level;
    };
    static constexpr Name names[] = {
        {"off", LevelFilter::off},   {"error", LevelFilter::error}, {"warn", LevelFilter::warn},
        {"info", LevelFilter::info}, {"debug", LevelFilter::debug}, {"trace", LevelFilter::trace},
    };
    for (const auto& n : names)
        if (equals_ignoring_case(text, n.name)) return n.level;
    return std::nullopt;
}

// A module path: identifiers joined by "::" (letters, digits, "_" and "-").
bool is_target(std::string_view text) {
    if (text.empty()) return false;
    std::size_t segment_start = 0;
    // The loop runs one past the end so the last segment is checked for emptiness too. Example:
    // "net::tls" passes; "net:tls", "net::" and "::net" fail.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ':') {
            if (i == segment_start) return false;
            if (i == text.size()) break;
            if (i + 1 >= text.size() || text[i + 1] != ':') return false;
            ++i;
            segment_start = i + 1;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    return segment_start < text.size();
}

// Matches whole segments only: "net" covers "net" and "net::tls" but not "network".
bool covers(std::string_view directive_target, std::string_view target) {
    if (target.size() < directive_target.size() || target.substr(0, directive_target.size()) != directive_target)
        return false;
    return target.size() == directive_target.size() || target.substr(directive_target.size(), 2) == "::";
}

LevelFilter as_filter(log::Level level) {
    switch (level) {
        case log::Level::error: return LevelFilter::error;
        case log::Level::warn: return LevelFilter::warn;
        case log::Level::info: return LevelFilter::info;
        case log::Level::debug: return LevelFilter::debug;
    }
    return LevelFilter::debug;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
    LogFilter filter;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const auto directive = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (directive.empty()) continue;

        LogDirective parsed;
        const auto equals = directive.find('=');
        if (equals == std::string_view::npos) {
            // A lone word is a level when it names one; otherwise it is a target at every level.
            if (auto level = parse_level(directive)) {
                // A module whose name is also a level, such as "info", is read as the level here.
                parsed.level = *level;
            } else if (is_target(directive)) {
                parsed.target = std::string(directive);
                parsed.level = LevelFilter::trace;
            } else {
                return std::nullopt;
            }
        } else {
            const auto target = trim(directive.substr(0, equals));
            const auto level = parse_level(trim(directive.substr(equals + 1)));
            // One bad directive fails the whole text rather than being skipped.
            if (!is_target(target) || !level) return std::nullopt;
            parsed.target = std::string(target);
            parsed.level = *level;
        }
        // A later directive for the same target replaces the earlier one.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const LogDirective& d) { return d.target == parsed.target; });
        // A lone level has an empty target, so a second lone level replaces the first:
        // "warn,debug" sets debug as the default.
        if (same != filter.directives_.end())
            *same = std::move(parsed);
        else
            filter.directives_.push_back(std::move(parsed));
    }
    // Text of only commas and blanks yields no directives and fails like a malformed one, so the
    // caller's fallback applies.
    if (filter.directives_.empty()) return std::nullopt;
    return filter;
}

// The longest covering target wins whatever its place in the text; without one the lone level
// applies, and with neither nothing passes. Example: "warn,net=info,net::tls=trace" gives trace
// for net::tls::x, info for net and warn for netx.
LevelFilter LogFilter::level_for(std::string_view target) const {
    const LogDirective* best = nullptr;
    for (const auto& d : directives_) {
        if (d.target.empty() || !covers(d.target, target)) continue;
        if (!best || d.target.size() > best->target.size()) best = &d;
    }
    if (best) return best->level;
    for (const auto& d : directives_)
        if (d.target.empty()) return d.level;
    return LevelFilter::off;
}

bool LogFilter::enabled(std::string_view target, log::Level level) const {
    const auto allowed = level_for(target);
    // off is refused outright; otherwise the record's level, mapped by as_filter, must not exceed
    // the allowed one in LevelFilter's order.
    return allowed != LevelFilter::off && as_filter(level) <= allowed;
}

LogFilter choose_log_filter(const char* variable) {
    if (variable) {
        if (auto parsed = LogFilter::parse(variable)) return *parsed;
    }
    // default_log_filter has to parse, since its result is dereferenced without a check.
    return *LogFilter::parse(default_log_filter);
}

}  // namespace velmara::desktop
