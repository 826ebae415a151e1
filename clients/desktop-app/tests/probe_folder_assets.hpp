#pragma once
// Test builds only: serves a front-end build folder (for example one built with the loopback
// origins of the local profile) through the same asset server as the embedded table, with the
// embedded entry page's policy hashes (its inline script is the same in every build) and the
// local profile's origins in its policy.

#include "clients/desktop-app/webview/webview.hpp"

#include <string>

namespace velmara::desktop::testing {

// Nothing when the folder has no index.html.
std::optional<webview::SchemeServer> folder_asset_server(const std::string& folder);

}  // namespace velmara::desktop::testing
