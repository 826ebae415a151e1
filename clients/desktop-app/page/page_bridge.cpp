/*
 * Routes each page message first through an origin check. A host operation then goes through the
 * permission table into the command table, and a program command goes straight to the command
 * table. Replies and events reach the page through the webview. Work that touches the page runs on
 * the UI thread: replies and events from any thread are posted there through a shared Link. The
 * destructor clears the Link's bridge pointer, so posted work that arrives late finds nothing. A
 * document generation counter, bumped on each reset, drops replies meant for a replaced document.
 * Listeners made by event:listen live in listeners_ until unlisten or a reset.
 */
#include "clients/desktop-app/page/page_bridge.hpp"

#include "core/common/log.hpp"

#include <algorithm>
#include <mutex>

namespace velmara::desktop {

// Outlives the bridge while replies or emitters hold it. Both pointers are set and cleared only
// under its lock.
struct PageBridge::Link {
    std::mutex lock;  // guards webview and bridge
    webview::Webview* webview = nullptr;
    PageBridge* bridge = nullptr;

    // Runs `task` with the bridge on the UI thread, unless the bridge is gone by then.
    void post(std::function<void(PageBridge&)> task, const std::shared_ptr<Link>& self) {
        // Holding the lock across the post keeps detach or the destructor from clearing webview
        // between the check and the post.
        std::lock_guard guard(lock);
        if (!webview) return;
        // The task captures self, so the Link stays alive until the posted work runs, even after
        // the bridge is gone.
        webview->post([self, task = std::move(task)] {
            PageBridge* target;
            {
                // The bridge is looked up again when the task runs, since it may have been
                // destroyed after the post. The lock is released before the task runs.
                std::lock_guard inner(self->lock);
                target = self->bridge;
            }
            if (target) task(*target);
        });
    }
};

class PageBridge::Emitter final : public EventEmitter {
public:
    // Holds only the Link, never the bridge, so an emitter kept past the bridge posts nothing once
    // the pointers are cleared.
    explicit Emitter(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    void emit(std::string event, std::string payload_json) override {
        link_->post([event = std::move(event), payload = std::move(payload_json)](
                        PageBridge& bridge) { bridge.deliver_event(event, payload); },
                    link_);
    }

private:
    std::shared_ptr<Link> link_;
};

namespace {

// The desktop program's own log target.
constexpr std::string_view log_target = "desktop_app_lib";

// Whether the page's argument text is a JSON object.
bool is_object(const std::string& text) {
    // Text that fails to parse and valid JSON that is not an object, such as [1], both give false.
    auto value = json::parse(text);
    return value.ok() && value->as_object();
}

}  // namespace

PageBridge::PageBridge(BridgeSettings settings, const PermissionTable& permissions, CommandTable& commands)
    : settings_(std::move(settings)), permissions_(permissions), commands_(commands), link_(std::make_shared<Link>()) {
    // The back pointer is set before the emitter exists, so the first posted event already finds
    // this bridge.
    link_->bridge = this;
    emitter_ = std::make_shared<Emitter>(link_);
    // The listeners live here, on the UI thread, as the operations run.
    HostOperations operations;
    operations.product_name = settings_.product_name;
    operations.version = settings_.version;
    operations.current_links = settings_.current_links;
    operations.restart = settings_.restart;
    // Ids come from one counter shared by every event name, starting at 1. A reset clears the
    // listeners but not the counter, so ids are not reused while the bridge lives.
    operations.listen = [this](const std::string& event) {
        const auto id = next_listener_id_++;
        listeners_[event].insert(id);
        return id;
    };
    // An unknown event or id is ignored. An emptied set is erased so the map holds only events
    // someone listens to.
    operations.unlisten = [this](const std::string& event, std::uint64_t id) {
        auto found = listeners_.find(event);
        if (found == listeners_.end()) return;
        found->second.erase(id);
        if (found->second.empty()) listeners_.erase(found);
    };
    register_host_operations(commands_, std::move(operations));
}

// Only the shared Link is cleared. Whoever still holds it keeps it alive, and any task or emit
// that comes later finds null pointers and does nothing.
PageBridge::~PageBridge() {
    std::lock_guard guard(link_->lock);
    link_->bridge = nullptr;
    link_->webview = nullptr;
}

// webview_ is the copy the UI thread uses to answer and deliver. link_->webview is the one that
// posts come through.
void PageBridge::attach(webview::Webview& webview) {
    std::lock_guard guard(link_->lock);
    webview_ = &webview;
    link_->webview = &webview;
}

void PageBridge::detach() {
    std::lock_guard guard(link_->lock);
    webview_ = nullptr;
    link_->webview = nullptr;
}

std::shared_ptr<EventEmitter> PageBridge::events() { return emitter_; }

// The generation is read when the call is dispatched and compared when the reply lands. Example: a
// call made in generation 0 whose reply arrives after one reset sees 1 and is dropped.
ReplyFn PageBridge::reply_for(std::uint64_t call_id) {
    const auto generation = document_generation_;
    auto link = link_;
    return [link, call_id, generation](CommandOutcome outcome) {
        link->post(
            [call_id, generation, outcome = std::move(outcome)](PageBridge& bridge) {
                // A reply for a document that has since been replaced would reach the wrong call.
                if (bridge.document_generation_ == generation) bridge.answer(call_id, outcome);
            },
            link);
    };
}

// Listeners belonged to the old document. The new document's call ids may repeat old ones, which
// the generation tells apart.
void PageBridge::on_document_reset() {
    ++document_generation_;
    listeners_.clear();
}

void PageBridge::answer(std::uint64_t call_id, const CommandOutcome& outcome) {
    // With no webview the answer is dropped. A reply resolves the call with its JSON text; an
    // error rejects it with the error text.
    if (!webview_) return;
    if (auto* reply = std::get_if<CommandReply>(&outcome))
        webview_->resolve(call_id, reply->to_json());
    else
        webview_->reject(call_id, std::get<CommandError>(outcome).text);
}

bool PageBridge::listens(const std::string& event) const {
    auto found = listeners_.find(event);
    // Needs at least one listener and a current page whose origin is in the settings' list at the
    // moment of asking.
    return found != listeners_.end() && !found->second.empty() && trusted_page();
}

// Listeners belong to the document that registered them; never hand events to another origin.
bool PageBridge::trusted_page() const {
    if (!webview_) return false;
    const auto origin = webview_->current_origin();
    // The origin must equal a listed entry exactly as a string.
    return std::find(settings_.trusted_origins.begin(), settings_.trusted_origins.end(), origin) !=
           settings_.trusted_origins.end();
}

void PageBridge::deliver_event(const std::string& event, const std::string& payload_json) {
    // This runs from the posted task, so listeners and origin are those at delivery, not at emit.
    if (!listens(event)) return;
    webview_->send_event(event, payload_json);
}

void PageBridge::on_page_message(webview::PageMessage message) {
    const auto& trusted = settings_.trusted_origins;
    // A message from an unlisted origin is logged and answered with an error. It reaches neither
    // the permission table nor any command.
    if (std::find(trusted.begin(), trusted.end(), message.origin) == trusted.end()) {
        log::warn(log_target, "refused a command from a page that is not the application's",
                  {{"command", message.name}, {"origin", message.origin}});
        answer(message.call_id, CommandError{message.name + " refused: the page " + message.origin +
                                             " is not the application's"});
        return;
    }

    const auto call_id = message.call_id;
    // The window label and origin are checked against the grants before dispatch. Their argument
    // text is passed on unchecked here; the tests show dispatch refusing text that is not an
    // object.
    if (is_framework_operation(message.name)) {
        if (auto refused = permissions_.check(message.name, {message.window_label, message.origin})) {
            answer(call_id, CommandError{*refused});
            return;
        }
        // A false dispatch means no such operation is registered, reported as not allowed.
        if (!commands_.dispatch({message.name, std::move(message.args_json), nullptr}, reply_for(call_id)))
            answer(call_id, CommandError{message.name + " is not allowed"});
        return;
    }

    CommandRequest request;
    request.name = message.name;
    // Byte bodies are checked first, then base64. Either one skips the JSON object check, which
    // only plain messages must pass.
    if (message.body_bytes) {
        request.raw_body_bytes = std::move(message.body_bytes);
    } else if (message.body_base64) {
        // Decoded by the command that takes a raw body, which bounds its length first.
        request.raw_body_base64 = std::make_shared<std::string>(std::move(*message.body_base64));
    } else {
        if (!is_object(message.args_json)) {
            answer(call_id, CommandError{"invalid args for " + message.name + ": not a JSON object"});
            return;
        }
        request.args_json = message.args_json;
    }

    // An unregistered program command is answered as not found.
    if (!commands_.dispatch(std::move(request), reply_for(call_id)))
        answer(call_id, CommandError{"command " + message.name + " not found"});
}

}  // namespace velmara::desktop
