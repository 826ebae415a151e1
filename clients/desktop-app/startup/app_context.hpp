#pragma once
// The compiled-in application context: identity, the main window, the webview runtime arguments,
// the origin the front-end is served from, the facility settings and the permission table.
// Nothing of it is read from disk or the environment, and nothing changes while the program runs.

#include "clients/desktop-app/common/semantic_version.hpp"
#include "clients/desktop-app/page/framework_permissions.hpp"
#include "clients/desktop-app/webview/webview.hpp"
#include "core/common/error.hpp"

#include <string>
#include <string_view>
#include <vector>

// The host of the update storage service; replaceable at configure time like the policy's hosts.
#ifndef VELMARA_UPDATE_ORIGIN
#define VELMARA_UPDATE_ORIGIN "https://updates.velmara.app"
#endif
// The public key that signs update packages: Base64 of the minisign public-key file, given at
// configure time with the key pair of the release. Without it the program does not update itself.
#ifndef VELMARA_UPDATE_PUBLIC_KEY
#define VELMARA_UPDATE_PUBLIC_KEY ""
#endif
// The product version, from the build (the project's version), so the program, its update package
// and the package's signature name one version.
#ifndef VELMARA_PRODUCT_VERSION
#define VELMARA_PRODUCT_VERSION "0.34.0"
#endif

namespace velmara::desktop {

inline constexpr std::string_view product_name = "Velmara";
inline constexpr std::string_view product_version = VELMARA_PRODUCT_VERSION;
inline constexpr std::string_view app_identifier = "com.velmara.desktop";
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view app_scheme = "velmara-app";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view deep_link_scheme = "velmara";
inline constexpr std::string_view bridge_global = "__VELMARA_DESKTOP__";

// Passed to the webview runtime as given; see chromium_arguments for what Chromium receives.
// AudioServiceOutOfProcess: the page's sounds (key tones, the ringtone) play through Chromium's
// audio service in this process instead of a helper process of its own (about 20 MiB, kept once
// started); the call's audio is the native core's either way.
inline constexpr std::string_view webview_arguments =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection,CalculateNativeWinOcclusion,"
    "IntensiveWakeUpThrottling,AudioServiceOutOfProcess --autoplay-policy=no-user-gesture-required --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// The update facility's release document, with {{current_version}} replaced by the running version.
#define VELMARA_UPDATE_ENDPOINT_PATH \
    "/storage/v1/object/public/desktop-updates/stable/latest.json?current_version={{current_version}}"
inline constexpr std::string_view update_endpoint_path = VELMARA_UPDATE_ENDPOINT_PATH;
inline constexpr std::string_view update_endpoint_template = VELMARA_UPDATE_ORIGIN VELMARA_UPDATE_ENDPOINT_PATH;
inline constexpr std::string_view update_public_key = VELMARA_UPDATE_PUBLIC_KEY;

// The endpoint template with `version` in the place of {{current_version}}.
std::string update_endpoint_for(std::string_view endpoint_template, std::string_view version);

struct AppContext {
    std::string product_name;
    std::string version;
    SemanticVersion semantic_version;
    std::string identifier;
    std::string package_name;
    webview::WindowSettings main_window;
    std::string webview_arguments;
    std::string app_origin;                  // "velmara-app://localhost"
    std::string start_url;                   // the entry page, or the development server
    std::vector<std::string> trusted_origins;  // the app origin, plus the development server in development builds
    std::vector<std::string> deep_link_schemes;
    std::string update_endpoint;             // the template, version filled in
    std::string update_public_key;           // Base64 of the minisign public-key file; empty: no updates
    PermissionTable permissions;
};

// Builds the context. Fails (the caller ends the process with code 101) only when one of its
// compiled-in values does not parse: the development-server URL, the version, the window pattern.
Result<AppContext> build_app_context();

// Chromium's command-line switches for the webview arguments: the same switches, minus the
// features that exist only in Edge's webview (msWebOOUI, msPdfOOUI, msSmartScreenProtection).
std::vector<std::string> chromium_arguments(std::string_view arguments);

// The environment variable Qt WebEngine would read switches from in place of the program's own.
inline constexpr const char* engine_flags_variable = "QTWEBENGINE_CHROMIUM_FLAGS";

// The switches Chromium gets when the person also set `engine_flags` (the variable's text, split as
// Qt WebEngine splits it: blanks between switches, double quotes around a blank): theirs first, then
// the program's, so a switch of the program's always wins. Of theirs, a switch the program sets
// itself goes, and so does anything that is not a switch; the features they disable are added to
// the program's, and those they enable stay only where the program does not disable them.
std::vector<std::string> merge_engine_switches(std::string_view engine_flags, const std::vector<std::string>& ours);

}  // namespace velmara::desktop
