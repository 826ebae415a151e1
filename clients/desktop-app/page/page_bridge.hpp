#pragma once
// Everything the page sends over the webview's channel goes through here: the origin check
// (only the application's own page is answered), the permission check of the host's operations,
// the host's operations themselves, the program's commands, and events back to the page.

#include "clients/desktop-app/commands/command_table.hpp"
#include "clients/desktop-app/common/base64.hpp"
#include "clients/desktop-app/page/framework_permissions.hpp"
#include "clients/desktop-app/page/host_operations.hpp"
#include "clients/desktop-app/webview/webview.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmara::desktop {

struct BridgeSettings {
    std::string product_name;
    std::string version;
    std::vector<std::string> trusted_origins;  // pages of these origins are answered
    // The deep-link facility's current links (those of the last launch that had any).
    std::function<std::vector<std::string>()> current_links;
    std::function<void()> restart;             // ends this process and starts it again
};

class PageBridge final : public webview::WebviewEvents {
public:
    // `webview` is set with attach() once it exists (it needs this object to be created). The host's
    // operations are registered in `commands`, which holds every command the page may invoke.
    PageBridge(BridgeSettings settings, const PermissionTable& permissions, CommandTable& commands);
    ~PageBridge() override;
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    void attach(webview::Webview& webview);
    // Before the webview goes away: later replies and events are dropped.
    void detach();

    void on_page_message(webview::PageMessage message) override;
    void on_document_reset() override;

    // Emits to the page's listeners of an event; callable from any thread. The emitter may outlive
    // the bridge: its events are then dropped.
    std::shared_ptr<EventEmitter> events();
    // Whether the page shown now listens to `event`, so that an event raised now reaches it. UI thread.
    bool listens(const std::string& event) const;

private:
    class Emitter;
    void answer(std::uint64_t call_id, const CommandOutcome& outcome);
    // A reply that reaches the page from any thread, unless its document has been replaced.
    ReplyFn reply_for(std::uint64_t call_id);
    void deliver_event(const std::string& event, const std::string& payload_json);
    bool trusted_page() const;

    BridgeSettings settings_;
    const PermissionTable& permissions_;
    CommandTable& commands_;
    webview::Webview* webview_ = nullptr;
    std::shared_ptr<Emitter> emitter_;
    // UI thread only.
    std::uint64_t document_generation_ = 0;
    std::uint64_t next_listener_id_ = 1;
    std::map<std::string, std::set<std::uint64_t>> listeners_;
    // Shared with replies and events that come from other threads, which may outlive the bridge.
    struct Link;
    std::shared_ptr<Link> link_;
};

}  // namespace velmara::desktop
