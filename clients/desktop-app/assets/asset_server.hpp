#pragma once
// Answers the main window's requests for its own origin from the asset table: path decoding,
// the fallbacks that let client-side routes reload, the response type, and the content-security
// policy of HTML pages. Free of any UI toolkit so it can be tested on its own.

#include "clients/desktop-app/assets/asset_table.hpp"
#include "core/common/error.hpp"

#include <span>
#include <string>
#include <string_view>

namespace velmara::assets {

struct ServedAsset {
    std::string key;        // the table key that answered, e.g. "/index.html" for "/phone"
    std::string mime_type;  // e.g. "text/javascript"
    std::string body;       // decompressed bytes; an HTML page already carries its policy meta tag
};

// The outside origins a front-end build talks to, which its policy lets it connect to beside the
// SIP provider, STUN and TURN and the sign-in service.
struct ConnectOrigins {
    std::string web_api;     // e.g. "https://api.velmara.app"
    std::string realtime;    // e.g. "wss://realtime.velmara.app"
    std::string dev_server;  // development builds: the development server's WebSocket origin; else empty

    bool operator==(const ConnectOrigins&) const = default;
};

// This build's origins: those its front-end was built with, nothing else (no development origin
// in a shipped build).
ConnectOrigins build_connect_origins();

// The origin of a development server's live-reload socket: "ws://127.0.0.1:5173" for
// "http://127.0.0.1:5173/", wss for https; empty for an empty URL.
std::string dev_server_socket_origin(std::string_view server_url);

// Serves `request_path`: the URL's path in its encoded form, without query or fragment
// (e.g. QUrl::path(QUrl::FullyEncoded)). Fails with a contract error naming the path when
// neither the path nor any fallback is in the table.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                const ConnectOrigins& origins = build_connect_origins());

// "%XX" sequences decoded; anything malformed is kept as it is. "+" stays "+".
std::string percent_decode(std::string_view text);

// The response type: from the content where it identifies itself (fonts, images, audio,
// WebAssembly), else from the key's extension; unknown extensions count as HTML.
std::string mime_type_for(std::string_view key, std::string_view content);

// The content-security policy of a page, with its script hashes appended to script-src and its
// style hashes to style-src. It travels in the page's <meta> tag: Qt 6.4's scheme handler cannot
// send response headers. A meta policy cannot say frame-ancestors, so the webview itself refuses
// to show the application's pages inside any frame (judge_frame_navigation).
std::string content_security_policy(std::span<const PolicyHash> page_hashes, const ConnectOrigins& origins);

// `html` with <meta http-equiv="Content-Security-Policy" content="policy"> as the first element
// of its head (after <html> or at the very start when the document has no head tag).
std::string insert_policy_meta(std::string_view html, std::string_view policy);

}  // namespace velmara::assets
