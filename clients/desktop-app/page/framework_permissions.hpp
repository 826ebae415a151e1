#pragma once
// Which of the desktop host's own operations (named "module:operation", e.g. "app:version") the
// page may call. The program's commands (snake case, no ":") need no grant. One capability: the
// window labelled "main" showing a page of the application's own origin.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::desktop {

// The operations the front-end uses, and so the only ones granted.
inline constexpr std::string_view granted_operations[] = {
    "event:listen",    "event:unlisten",   "deep-link:get-current",
    "resources:close", "updater:check",    "updater:download",
    "updater:install", "updater:download-and-install",
    "process:restart", "app:version",      "app:name",
};

// True for a name of the host's operations rather than a program command.
bool is_framework_operation(std::string_view name);

// A window-label pattern: "*" matches any run of characters, "?" any one character.
class WindowPattern {
public:
    // Nothing for an empty pattern.
    static std::optional<WindowPattern> compile(std::string_view pattern);
    bool matches(std::string_view label) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
};

struct Allowance {
    std::string operation;
    WindowPattern window;
    std::string origin;  // the page origin the grant applies to
};

struct Caller {
    std::string_view window_label;
    std::string_view origin;  // origin of the calling page, e.g. "velmara-app://localhost"
};

class PermissionTable {
public:
    // One allowance per granted operation for windows matching `window_pattern` and pages of each
    // of `origins`. Nothing when the pattern does not compile.
    static std::optional<PermissionTable> build(std::string_view window_pattern, const std::vector<std::string>& origins);

    // Nothing when the call may go ahead, else the error text that names the operation.
    std::optional<std::string> check(std::string_view operation, const Caller& caller) const;

    const std::vector<Allowance>& allowances() const { return allowances_; }

private:
    std::vector<Allowance> allowances_;
};

}  // namespace velmara::desktop
