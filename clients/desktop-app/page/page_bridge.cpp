#include "clients/desktop-app/page/page_bridge.hpp"

#include "core/common/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace velmara::desktop {

struct PageBridge::Link {
    std::mutex lock;  // guards webview and bridge
    webview::Webview* webview = nullptr;
    PageBridge* bridge = nullptr;

    // Runs `task` with the bridge on the UI thread, unless the bridge is gone by then.
    void post(std::function<void(PageBridge&)> task, const std::shared_ptr<Link>& self) {
        std::lock_guard guard(lock);
        if (!webview) return;
        webview->post([self, task = std::move(task)] {
            PageBridge* target;
            {
                std::lock_guard inner(self->lock);
                target = self->bridge;
            }
            if (target) task(*target);
        });
    }
};

class PageBridge::Emitter final : public EventEmitter {
public:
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

using nlohmann::json;

std::optional<json> parse_object(const std::string& text) {
    auto value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

CommandError invalid_args(std::string_view operation, std::string_view why) {
    return {"invalid args for " + std::string(operation) + ": " + std::string(why)};
}

std::optional<std::uint64_t> unsigned_member(const json& args, const char* key) {
    auto found = args.find(key);
    if (found == args.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    if (found->is_number_float()) {
        const double value = found->get<double>();
        if (value >= 0 && value < 9007199254740992.0 && value == static_cast<double>(static_cast<std::uint64_t>(value)))
            return static_cast<std::uint64_t>(value);
    }
    return std::nullopt;
}

}  // namespace

PageBridge::PageBridge(BridgeSettings settings, const PermissionTable& permissions, CommandDispatcher& commands)
    : settings_(std::move(settings)), permissions_(permissions), commands_(commands), link_(std::make_shared<Link>()) {
    link_->bridge = this;
    emitter_ = std::make_shared<Emitter>(link_);
}

PageBridge::~PageBridge() {
    std::lock_guard guard(link_->lock);
    link_->bridge = nullptr;
    link_->webview = nullptr;
}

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

void PageBridge::set_update_facility(std::shared_ptr<UpdateFacility> facility) { updates_ = std::move(facility); }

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

void PageBridge::on_document_reset() {
    ++document_generation_;
    listeners_.clear();
}

void PageBridge::answer(std::uint64_t call_id, const CommandOutcome& outcome) {
    if (!webview_) return;
    if (auto* reply = std::get_if<CommandReply>(&outcome))
        webview_->resolve(call_id, reply->to_json());
    else
        webview_->reject(call_id, std::get<CommandError>(outcome).text);
}

bool PageBridge::listens(const std::string& event) const {
    auto found = listeners_.find(event);
    return found != listeners_.end() && !found->second.empty() && trusted_page();
}

// Listeners belong to the document that registered them; never hand events to another origin.
bool PageBridge::trusted_page() const {
    if (!webview_) return false;
    const auto origin = webview_->current_origin();
    return std::find(settings_.trusted_origins.begin(), settings_.trusted_origins.end(), origin) !=
           settings_.trusted_origins.end();
}

void PageBridge::deliver_event(const std::string& event, const std::string& payload_json) {
    if (!listens(event)) return;
    webview_->send_event(event, payload_json);
}

void PageBridge::on_page_message(webview::PageMessage message) {
    const auto& trusted = settings_.trusted_origins;
    if (std::find(trusted.begin(), trusted.end(), message.origin) == trusted.end()) {
        log::warn(log_target, "refused a command from a page that is not the application's",
                  {{"command", message.name}, {"origin", message.origin}});
        answer(message.call_id, CommandError{message.name + " refused: the page " + message.origin +
                                             " is not the application's"});
        return;
    }

    if (is_framework_operation(message.name)) {
        if (auto refused = permissions_.check(message.name, {message.window_label, message.origin})) {
            answer(message.call_id, CommandError{*refused});
            return;
        }
        // The update facility owns the only resources the page is handed (updates, packages).
        if (message.name.rfind("updater:", 0) == 0 || (updates_ && message.name == "resources:close")) {
            if (!updates_) {
                answer(message.call_id, CommandError{std::string(updates_unavailable)});
                return;
            }
            if (!parse_object(message.args_json)) {
                answer(message.call_id, invalid_args(message.name, "not a JSON object"));
                return;
            }
            updates_->run(message.name, message.args_json, reply_for(message.call_id));
            return;
        }
        answer(message.call_id, run_operation(message));
        return;
    }

    CommandRequest request;
    request.name = message.name;
    if (message.body_base64) {
        // Decoded by the command that takes a raw body, which bounds its length first.
        request.raw_body_base64 = std::make_shared<std::string>(std::move(*message.body_base64));
    } else {
        if (!parse_object(message.args_json)) {
            answer(message.call_id, CommandError{"invalid args for " + message.name + ": not a JSON object"});
            return;
        }
        request.args_json = message.args_json;
    }

    const auto call_id = message.call_id;
    if (!commands_.dispatch(std::move(request), reply_for(call_id)))
        answer(call_id, CommandError{"command " + message.name + " not found"});
}

CommandOutcome PageBridge::run_operation(const webview::PageMessage& message) {
    const auto& name = message.name;
    auto args = parse_object(message.args_json);
    if (!args) return invalid_args(name, "not a JSON object");

    if (name == "app:version") return CommandReply::text(settings_.version);
    if (name == "app:name") return CommandReply::text(settings_.product_name);

    if (name == "event:listen") {
        auto event = args->find("event");
        if (event == args->end() || !event->is_string() || event->get<std::string>().empty())
            return invalid_args(name, "event must be a non-empty string");
        const auto id = next_listener_id_++;
        listeners_[event->get<std::string>()].insert(id);
        return CommandReply::json(std::to_string(id));
    }
    if (name == "event:unlisten") {
        auto event = args->find("event");
        auto id = unsigned_member(*args, "id");
        if (event == args->end() || !event->is_string() || !id)
            return invalid_args(name, "event must be a string and id a listener id");
        auto found = listeners_.find(event->get<std::string>());
        if (found != listeners_.end()) {
            found->second.erase(*id);
            if (found->second.empty()) listeners_.erase(found);
        }
        return CommandReply::null();
    }
    if (name == "deep-link:get-current") {
        const auto links = settings_.current_links ? settings_.current_links() : std::vector<std::string>{};
        if (links.empty()) return CommandReply::null();
        return CommandReply::json(json(links).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    if (name == "resources:close") {
        auto rid = unsigned_member(*args, "rid");
        if (!rid) return invalid_args(name, "rid must be a resource id");
        // No operation of this build hands out resources, so no id is open.
        return CommandError{"resource id " + std::to_string(*rid) + " is not open"};
    }
    if (name == "process:restart") {
        log::info(log_target, "restarting Velmara at the page's request");
        if (settings_.restart) settings_.restart();
        return CommandReply::null();
    }
    return CommandError{name + " is not allowed"};
}

}  // namespace velmara::desktop
