#pragma once
// Hands a URL to the desktop's default handler (for an https URL: the default web browser),
// without naming an application. The program's opener goes through the desktop portal or the UI
// toolkit; the headless harness runs xdg-open; tests use a fake.

#include <functional>
#include <memory>
#include <string>

namespace velmara::runtime {
class Runtime;
}

namespace velmara::google_auth {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Calls `done` once, from any thread, with whether the handler took the URL. Dropping `done`
    // without calling it counts as a failure. The call may come late (xdg-open answers only when a
    // browser it runs in the foreground has ended): the sign-in does not wait for it.
    virtual void open(std::string url, std::function<void(bool opened)> done) = 0;
};

// Runs `xdg-open <url>` and reports whether it exited with status 0 (xdg-open fails when the
// desktop has no handler; with $BROWSER set it runs that). Waits on a thread of `runtime`'s blocking
// pool; `runtime` must outlive the opener.
std::shared_ptr<UrlOpener> xdg_open_url_opener(runtime::Runtime& runtime);

}  // namespace velmara::google_auth
