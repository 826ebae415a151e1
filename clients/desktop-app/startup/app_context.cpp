#include "clients/desktop-app/startup/app_context.hpp"

#include "clients/desktop-app/webview/webview.hpp"

#include <algorithm>

namespace velmara::desktop {
namespace {

// Development builds load the front-end from its development server instead of the embedded assets.
#ifdef VELMARA_DESKTOP_DEV_SERVER
constexpr std::string_view dev_server_url = VELMARA_DESKTOP_DEV_SERVER;
#else
constexpr std::string_view dev_server_url;
#endif

}  // namespace

std::vector<std::string> chromium_arguments(std::string_view arguments) {
    static constexpr std::string_view edge_only[] = {"msWebOOUI", "msPdfOOUI", "msSmartScreenProtection"};
    static constexpr std::string_view disable_features = "--disable-features=";
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < arguments.size()) {
        auto blank = arguments.find(' ', start);
        if (blank == std::string_view::npos) blank = arguments.size();
        auto argument = arguments.substr(start, blank - start);
        start = blank + 1;
        if (argument.empty()) continue;
        if (argument.substr(0, disable_features.size()) != disable_features) {
            out.emplace_back(argument);
            continue;
        }
        std::string kept;
        auto features = argument.substr(disable_features.size());
        std::size_t f = 0;
        while (f <= features.size()) {
            auto comma = features.find(',', f);
            if (comma == std::string_view::npos) comma = features.size();
            auto feature = features.substr(f, comma - f);
            f = comma + 1;
            if (feature.empty() || std::find(std::begin(edge_only), std::end(edge_only), feature) != std::end(edge_only))
                continue;
            if (!kept.empty()) kept += ',';
            kept += feature;
        }
        if (!kept.empty()) out.push_back(std::string(disable_features) + kept);
    }
    return out;
}

std::string update_endpoint_for(std::string_view endpoint_template, std::string_view version) {
    static constexpr std::string_view placeholder = "{{current_version}}";
    std::string endpoint(endpoint_template);
    if (auto at = endpoint.find(placeholder); at != std::string::npos) endpoint.replace(at, placeholder.size(), version);
    return endpoint;
}

Result<AppContext> build_app_context() {
    AppContext context;
    context.product_name = std::string(product_name);
    context.version = std::string(product_version);
    auto version = parse_semantic_version(product_version);
    if (!version) return CoreError::contract("the version " + context.version + " is not a semantic version");
    context.semantic_version = *version;
    context.identifier = std::string(app_identifier);
    context.package_name = "desktop-app";

    auto& window = context.main_window;
    window.label = std::string(main_window_label);
    window.title = context.product_name;
    window.width = 1400;
    window.height = 1000;
    window.min_width = 720;
    window.min_height = 560;
    window.file_drop = true;
    window.zoom_shortcuts = false;
    window.background_throttling = false;

    context.webview_arguments = std::string(webview_arguments);
    context.app_origin = std::string(app_scheme) + "://" + std::string(app_host);
    context.trusted_origins.push_back(context.app_origin);
    context.start_url = context.app_origin + "/index.html";
    if (!dev_server_url.empty()) {
        const auto origin = webview::origin_of(dev_server_url);
        if (origin == "null") return CoreError::contract("the development server URL " + std::string(dev_server_url) + " is not absolute");
        context.trusted_origins.push_back(origin);
        context.start_url = std::string(dev_server_url);
    }
    context.deep_link_schemes.push_back(std::string(deep_link_scheme));

    context.update_endpoint = update_endpoint_for(update_endpoint_template, context.version);
    context.update_public_key = std::string(update_public_key);

    auto permissions = PermissionTable::build(main_window_label, context.trusted_origins);
    if (!permissions) return CoreError::contract("the window pattern main does not compile");
    context.permissions = std::move(*permissions);
    return context;
}

}  // namespace velmara::desktop
