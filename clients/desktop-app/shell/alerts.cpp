// Native incoming-call alerts: the page's reports drive the reload guard, the tray's status and,
// when a call starts ringing while the user is not looking, the window brought back minimised and
// asking for attention with a notification that offers Accept and Decline.

#include "clients/desktop-app/shell/alerts.hpp"

#include "clients/desktop-app/shell/display_text.hpp"
#include "clients/desktop-app/shell/menu.hpp"
#include "clients/desktop-app/shell/shell.hpp"
#include "core/common/log.hpp"
#include "core/common/json_record.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace velmara::shell {
namespace {

using json::Field;
using json::Value;

constexpr json::RecordRules rules(std::string_view expected) { return {expected, true, true}; }

// Accepts only the three lower-case spellings. Any other string gets the listed-variants error
// text, and a non-string gets the invalid-type error.
json::Fault read_line_status(const Value& value, LineStatus& out) {
    const std::string* text = value.as_string();
    if (!text) return json::invalid_type(value, "enum LineStatus");
    if (*text == "ready")
        out = LineStatus::ready;
    else if (*text == "connecting")
        out = LineStatus::connecting;
    else if (*text == "offline")
        out = LineStatus::offline;
    else
        return "unknown variant `" + *text + "`, expected one of `ready`, `connecting`, `offline`";
    return std::nullopt;
}

// Both fields carry true, unlike the optional "incoming" of softphone_fields, which is read as an
// optional record.
const std::array<Field<IncomingCall>, 2> incoming_fields{{
    {"callId", true, [](const Value& v, IncomingCall& r) { return json::read_text(v, r.call_id); }},
    {"caller", true, [](const Value& v, IncomingCall& r) { return json::read_text(v, r.caller); }},
}};

const std::array<Field<SoftphoneState>, 3> softphone_fields{{
    {"callActive", true, [](const Value& v, SoftphoneState& r) { return json::read_bool(v, r.call_active); }},
    {"incoming", false,
     [](const Value& v, SoftphoneState& r) {
         return json::read_optional_record(v, r.incoming, rules("struct IncomingCall"), incoming_fields);
     }},
    {"line", true, [](const Value& v, SoftphoneState& r) { return read_line_status(v, r.line); }},
}};

// Produces a quoted JSON string literal. Non-ASCII text is kept as it is, and bytes that are not
// valid UTF-8 are replaced instead of raising an exception.
std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The key depends only on the call id within the "calls" group. So ringing_stopped can close a
// call's notification by rebuilding the key, without the stored toast.
NotificationKey call_notification_key(const std::string& call_id) {
    return {std::string(call_notification_group), call_id};
}

}  // namespace

json::Fault read_softphone_state(const Value& value, SoftphoneState& out) {
    return json::read_record(value, out, rules("struct SoftphoneState"), softphone_fields);
}

Result<SoftphoneState> decode_softphone_state(std::string_view arguments_json) {
    return json::read_argument<SoftphoneState>(arguments_json, "report_softphone_state", "state", read_softphone_state);
}

Notification incoming_call_notification(const std::string& call_id, const std::string& caller,
                                        const std::string& desktop_entry) {
    Notification n;
    n.key = call_notification_key(call_id);
    n.summary = "Incoming call";
    n.body = display_safe_text(caller);
    n.actions = {{"default", "Open"}, {"accept", "Accept"}, {"decline", "Decline"}};
    n.desktop_entry = desktop_entry;
    n.urgency = 2;
    n.suppress_sound = true;  // the page plays the ring
    n.expire_timeout_ms = 0;  // until the call stops ringing
    return n;
}

// Both values pass through json_text, so quotes or backslashes in a call id cannot break the
// object. Action "accept" with call id "c1" gives {"action":"accept","callId":"c1"}.
std::string incoming_call_action_payload(std::string_view action, std::string_view call_id) {
    return "{\"action\":" + json_text(action) + ",\"callId\":" + json_text(call_id) + "}";
}

// --- The shell's part -------------------------------------------------------------------------

void Shell::attach_menu(ShortcutMenuState& menu) {
    sequence_.assert_here();
    menu_ = &menu;
}

// Returns the error's detail text from decoding or from applying the state, and nothing on
// success.
std::optional<std::string> Shell::report_softphone_state(std::string_view arguments_json) {
    sequence_.assert_here();
    auto state = decode_softphone_state(arguments_json);
    if (!state.ok()) return state.error().detail;
    auto applied = report_softphone_state(state.value());
    if (!applied.ok()) return applied.error().detail;
    return std::nullopt;
}

Status Shell::report_softphone_state(const SoftphoneState& state) {
    sequence_.assert_here();
    // 1-2. The reload guard and the items it disables.
    if (menu_) {
        menu_->webview_call_active = state.call_active;
        // The first item that fails to change returns at once. The tray, alerts_.softphone and the
        // ringing changes are then left as they were.
        for (const auto& item : menu_->guarded_items) {
            auto changed = item->set_enabled(!state.call_active);
            if (!changed.ok()) return changed;
        }
    }
    // 3. The tray's status.
    update_tray_status(state);
    // 4. What changed for the ringing call; the stop comes before the start.
    std::optional<std::string> stopped;
    std::optional<IncomingCall> started;
    std::optional<IncomingCall> renamed;
    {
        const auto& before = alerts_.softphone.incoming;
        const auto& now = state.incoming;
        // Example: before ringing "a" and now ringing "b" gives stopped "a" and started "b". The
        // same id with a new caller gives only renamed, and the same id and caller gives nothing.
        if (before && (!now || now->call_id != before->call_id)) stopped = before->call_id;
        if (now && (!before || before->call_id != now->call_id)) started = now;
        if (now && before && before->call_id == now->call_id && before->caller != now->caller) renamed = now;
        // The new state is stored before the handlers run, and the next report is compared against
        // it.
        alerts_.softphone = state;
    }
    // 5.
    if (stopped) ringing_stopped(*stopped);
    if (started) ringing_started(*started);
    if (renamed) caller_renamed(*renamed);
    return ok_status();
}

void Shell::ringing_started(const IncomingCall& call) {
    log::info(alerts_log_target, "incoming call ringing; raising native alert", {{"call_id", call.call_id}});
    // With no window, only the notification path below runs.
    auto* window = platform_.window;
    if (window) {
        // A query that fails counts as no.
        const auto visible = window->is_visible();
        const auto minimised = window->is_minimised();
        const auto focused = window->is_focused();
        // Returns only when the window is visible, not minimised and focused. No notification is
        // shown then, and active_toast is left untouched.
        if (visible.ok() && visible.value() && !(minimised.ok() && minimised.value()) && focused.ok() &&
            focused.value())
            return;  // the user is looking at it

        // The window is reopened only when the visibility query succeeded and said hidden.
        // reopened_for lets ringing_stopped hide it again.
        if (visible.ok() && !visible.value()) {
            // Back on the task bar, minimised: within reach without taking the user's focus.
            (void)window->minimise();
            (void)window->show();
            alerts_.reopened_for = call.call_id;
        }
        (void)window->request_attention(Attention::critical);
    }
    if (!platform_.notifier) return;

    // The new call becomes the active toast, and the earlier call's notification is closed when
    // its key differs.
    const auto key = call_notification_key(call.call_id);
    // A notification still held for another call would otherwise stay: it never expires.
    if (auto earlier = std::exchange(alerts_.active_toast, ActiveCallAlert{call.call_id, key}))
        if (earlier->notification != key) platform_.notifier->close(earlier->notification);
    show_call_notification(call);
}

void Shell::caller_renamed(const IncomingCall& call) {
    // Only a call with its notification out: none is raised now for a call the user was looking at.
    if (!platform_.notifier || !alerts_.active_toast || alerts_.active_toast->call_id != call.call_id) return;
    show_call_notification(call);
}

void Shell::show_call_notification(const IncomingCall& call) {
    // The callbacks hold only a weak reference to self_, so a callback that arrives after the
    // shell is gone does nothing.
    std::weak_ptr<Shell*> weak = self_;
    NotificationCallbacks callbacks;
    callbacks.failed = [weak, call_id = call.call_id](const std::string& error) {
        auto self = weak.lock();
        if (!self) return;
        (*self)->sequence_.assert_here();
        log::error(notification_log_target, "failed to show the incoming-call notification", {{"error", error}});
        // Cleared only when it still belongs to this call, so a late failure for an earlier call
        // leaves a newer toast recorded.
        auto& active = (*self)->alerts_.active_toast;
        if (active && active->call_id == call_id) active.reset();
    };
    callbacks.action = [weak, call_id = call.call_id](const std::string& action_key) {
        if (auto self = weak.lock()) (*self)->on_call_notification_action(call_id, action_key);
    };
    platform_.notifier->show(incoming_call_notification(call.call_id, call.caller, settings_.desktop_entry),
                             std::move(callbacks));
}

void Shell::ringing_stopped(const std::string& call_id) {
    log::info(alerts_log_target, "incoming call stopped ringing; clearing native alert", {{"call_id", call_id}});
    if (auto* window = platform_.window) {
        (void)window->request_attention(Attention::none);
        // The marker is taken on every stop, whether or not the window is then hidden.
        const auto reopened = std::exchange(alerts_.reopened_for, std::nullopt);
        const auto minimised = window->is_minimised();
        const auto focused = window->is_focused();
        // Hides only a window this call reopened that is still minimised and unfocused. A failed
        // minimised query prevents hiding, while a failed focus query counts as unfocused.
        if (reopened == call_id && minimised.ok() && minimised.value() && !(focused.ok() && focused.value())) {
            log::info(alerts_log_target, "hiding the window the incoming call alert reopened");
            (void)window->hide();
        }
    }
    if (alerts_.active_toast && alerts_.active_toast->call_id == call_id) alerts_.active_toast.reset();
    // Also when the notification is still on its way to the server: it is closed once it is there.
    if (platform_.notifier) platform_.notifier->close(call_notification_key(call_id));
}

// Accept brings the window forward before telling the page. Decline only tells the page. Any other
// key, including "default", only shows the window.
void Shell::on_call_notification_action(const std::string& call_id, const std::string& action_key) {
    sequence_.assert_here();
    if (action_key == "accept") {
        show_main_window();
        deliver_incoming_call_action("accept", call_id);
    } else if (action_key == "decline") {
        deliver_incoming_call_action("decline", call_id);
    } else {
        show_main_window();  // a click on the notification itself
    }
}

void Shell::deliver_incoming_call_action(std::string_view action, const std::string& call_id) {
    sequence_.assert_here();
    const auto payload = incoming_call_action_payload(action, call_id);
    // Without an emitter the action becomes an actor error. Either way a failure is only logged,
    // and the action is not retried.
    Status delivered = platform_.emit_to_page
                           ? platform_.emit_to_page(std::string(incoming_call_action_event), payload)
                           : Status(CoreError::actor("the page cannot be reached"));
    if (!delivered.ok())
        log::error(alerts_log_target, "failed to deliver notification action to the web app",
                   {{"error", delivered.error().detail}});
}

}  // namespace velmara::shell
