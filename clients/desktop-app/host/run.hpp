#pragma once
// The whole start-up of the desktop program: logging, the application context, the Qt
// application and its main window, the bridge, then the event loop until exit.

#include "clients/desktop-app/webview/webview.hpp"

#include <functional>
#include <string>
#include <vector>

namespace velmara::webview {
class QtWebview;
}
namespace velmara::shell {
class QtShell;
}
namespace velmara::bridge {
struct BridgeOptions;
}

namespace velmara::desktop {

struct AppContext;

// Extension points for the test probe only; the program passes none.
struct HostHooks {
    // Test builds of the update facility: another version, endpoint or key.
    std::function<void(AppContext&)> adjust_context;
    std::vector<std::string> extra_chromium_switches;
    std::function<void(webview::WebviewConfig&)> adjust_webview;
    std::function<void(bridge::BridgeOptions&)> adjust_bridge;
    std::function<void(webview::QtWebview&)> on_window_created;
    std::function<void(shell::QtShell&)> on_shell_ready;
};

int run(int argc, char** argv, const HostHooks* hooks = nullptr);

}  // namespace velmara::desktop
