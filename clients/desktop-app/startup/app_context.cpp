/*
 * Turns the compiled-in constants into an AppContext and shapes the switches the webview's
 * Chromium receives. build_app_context fills identity, window, origins and update settings, then
 * builds the permission table from the trusted origins gathered before it. chromium_arguments
 * reduces the webview argument string to switches Chromium knows. merge_engine_switches then folds
 * a person's own engine flags into that list so that the program's switches come last. The unnamed
 * helpers split flags into switches and switches into their comma-separated feature lists for it.
 */
#include "clients/desktop-app/startup/app_context.hpp"

#include "clients/desktop-app/webview/webview.hpp"

#include <algorithm>

namespace velmara::desktop {
namespace {

// Development builds load the front-end from its development server instead of the embedded assets.
#ifdef VELMARA_DESKTOP_DEV_SERVER
constexpr std::string_view dev_server_url = VELMARA_DESKTOP_DEV_SERVER;
#else
// Empty outside development builds, which makes build_app_context keep the embedded start page and
// a single trusted origin.
constexpr std::string_view dev_server_url;
#endif

}  // namespace

std::vector<std::string> chromium_arguments(std::string_view arguments) {
    static constexpr std::string_view edge_only[] = {"msWebOOUI", "msPdfOOUI", "msSmartScreenProtection"};
    static constexpr std::string_view disable_features = "--disable-features=";
    std::vector<std::string> out;
    std::size_t start = 0;
    // Switches are split on single spaces only; runs of spaces give empty pieces, which are
    // skipped. Example: "--disable-features=msWebOOUI,Foo --x" gives "--disable-features=Foo" and
    // "--x".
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
        // The bound is <= so the piece after the last comma is read too; f then ends at size + 1
        // and stops the loop. Empty pieces from doubled or trailing commas are dropped along with
        // the Edge-only names.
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
        // A disable switch left with no features, such as "--disable-features=msPdfOOUI", is left
        // out entirely rather than passed on empty.
        if (!kept.empty()) out.push_back(std::string(disable_features) + kept);
    }
    return out;
}

namespace {

std::vector<std::string> split_engine_flags(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    bool started = false;
    // Quotes are removed and only toggle whether blanks split; a quote also marks the argument
    // started, so a lone "" yields an empty argument. Example: --a="x y" --b gives "--a=x y" and
    // "--b".
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            started = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n')) {
            if (started) out.push_back(std::move(current));
            current.clear();
            started = false;
        } else {
            current += c;
            started = true;
        }
    }
    if (started) out.push_back(std::move(current));
    return out;
}

std::string_view switch_name(std::string_view argument) { return argument.substr(0, argument.find('=')); }

std::vector<std::string> feature_list(std::string_view argument) {
    std::vector<std::string> features;
    const auto at = argument.find('=');
    // A switch without '=' has no feature list.
    if (at == std::string_view::npos) return features;
    std::string_view list = argument.substr(at + 1);
    std::size_t start = 0;
    while (start <= list.size()) {
        auto comma = list.find(',', start);
        if (comma == std::string_view::npos) comma = list.size();
        // Empty entries between commas are skipped, so "A,,B" gives A and B.
        if (comma > start) features.emplace_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return features;
}

std::string join_features(std::string_view name, const std::vector<std::string>& features) {
    std::string out(name);
    out += '=';
    for (std::size_t i = 0; i < features.size(); ++i) out += (i ? "," : "") + features[i];
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::vector<std::string> merge_engine_switches(std::string_view engine_flags, const std::vector<std::string>& ours) {
    static constexpr std::string_view disable = "--disable-features";
    static constexpr std::string_view enable = "--enable-features";
    std::vector<std::string> our_disabled;
    std::vector<std::string> our_names;
    for (const auto& argument : ours) {
        our_names.emplace_back(switch_name(argument));
        if (switch_name(argument) == disable)
            for (auto& feature : feature_list(argument)) our_disabled.push_back(std::move(feature));
    }
    std::vector<std::string> theirs;
    std::vector<std::string> disabled = our_disabled;
    std::vector<std::string> enabled;
    for (auto& argument : split_engine_flags(engine_flags)) {
        // Pieces that are not switches, such as a plain word or a lone dash, are dropped here.
        if (argument.size() < 2 || argument[0] != '-') continue;
        const std::string_view name = switch_name(argument);
        if (name == disable) {
            for (auto& feature : feature_list(argument))
                if (!contains(disabled, feature)) disabled.push_back(std::move(feature));
        } else if (name == enable) {
            for (auto& feature : feature_list(argument))
                if (!contains(our_disabled, feature) && !contains(enabled, feature)) enabled.push_back(std::move(feature));
        } else if (!contains(our_names, name)) {
            theirs.push_back(std::move(argument));
        }
    }
    // A feature both disabled and enabled by the person stays disabled, as the last switch said.
    std::erase_if(enabled, [&](const std::string& feature) { return contains(disabled, feature); });
    // When ours already carry --enable-features, the person's enabled features go nowhere, because
    // their own switch of that name was read into enabled and never reached theirs.
    if (!enabled.empty() && !contains(our_names, enable)) theirs.push_back(join_features(enable, enabled));
    // Example: ours {"--disable-features=A", "--foo"} with flags "--disable-features=B
    // --enable-features=A,C --foo=1 --bar" gives --bar, --enable-features=C,
    // --disable-features=A,B, --foo; A stays disabled and --foo=1 gives way to ours.
    std::vector<std::string> merged = std::move(theirs);
    bool features_placed = false;
    for (const auto& argument : ours) {
        if (switch_name(argument) == disable) {
            // Only the first disable switch of ours is replaced by the combined list, which
            // already holds every feature of ours; later ones are skipped, so the list appears
            // once and in the place of ours.
            if (!features_placed) merged.push_back(join_features(disable, disabled));
            features_placed = true;
        } else {
            merged.push_back(argument);
        }
    }
    // Without a disable switch of ours, the person's disabled features still go in, after
    // everything else.
    if (!features_placed && !disabled.empty()) merged.push_back(join_features(disable, disabled));
    return merged;
}

std::string update_endpoint_for(std::string_view endpoint_template, std::string_view version) {
    static constexpr std::string_view placeholder = "{{current_version}}";
    std::string endpoint(endpoint_template);
    // Only the first placeholder is replaced; a template without one comes back unchanged.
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
        // A result of "null" is taken as a URL that is not absolute and fails the context, rather
        // than putting "null" among the trusted origins.
        if (origin == "null") return CoreError::contract("the development server URL " + std::string(dev_server_url) + " is not absolute");
        context.trusted_origins.push_back(origin);
        context.start_url = std::string(dev_server_url);
    }
    context.deep_link_schemes.push_back(std::string(deep_link_scheme));

    context.update_endpoint = update_endpoint_for(update_endpoint_template, context.version);
    context.update_public_key = std::string(update_public_key);

    // Built last because the table takes the finished trusted origins; built earlier, it would
    // lack the development server's origin.
    auto permissions = PermissionTable::build(main_window_label, context.trusted_origins);
    if (!permissions) return CoreError::contract("the window pattern main does not compile");
    context.permissions = std::move(*permissions);
    return context;
}

}  // namespace velmara::desktop
