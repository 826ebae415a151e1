/*
 * FakeWindow logs each command's name in `calls` and then updates its visible, minimised and
 * focused flags, which its queries answer from unless `queries_fail` is set. FakeTray's spec and
 * handlers are plain fields a test fills or reads; it keeps the last text per item id and the last
 * tooltip. FakeNotifier keeps every shown notification with its callbacks, so a test can fire
 * shown, failed or action itself, plus every closed key and one ordered log of both kinds of call.
 */
#pragma once
// Fakes of the shell's platform for tests: they record what the shell asked for, in order, and let
// a test decide what the desktop answers.

#include "clients/desktop-app/shell/platform.hpp"

#include <map>
#include <string>
#include <vector>

namespace velmara::shell {

class FakeWindow final : public MainWindow {
public:
    std::vector<std::string> calls;
    // A fresh window counts as shown, focused and not minimised.
    bool visible = true, minimised = false, focused = true;
    bool queries_fail = false;

    Status hide() override { return record("hide", [&] { visible = false; }); }
    Status show() override { return record("show", [&] { visible = true; }); }
    // Minimising also drops focus; unminimising does not give it back, only set_focus does.
    Status minimise() override { return record("minimise", [&] { minimised = true, focused = false; }); }
    Status unminimise() override { return record("unminimise", [&] { minimised = false; }); }
    Status set_focus() override { return record("focus", [&] { focused = true; }); }
    Result<bool> is_visible() const override { return query(visible); }
    Result<bool> is_minimised() const override { return query(minimised); }
    Result<bool> is_focused() const override { return query(focused); }
    Status request_attention(Attention kind) override {
        // No flag changes; only the logged name tells which kind was asked for.
        return record(kind == Attention::critical ? "attention critical" : "attention none", [] {});
    }

private:
    // The name is logged before the change is applied, and every command succeeds.
    template <class F>
    Status record(const char* name, F apply) {
        calls.emplace_back(name);
        apply();
        return ok_status();
    }
    Result<bool> query(bool value) const {
        // While set, all three queries fail with the same error, whatever the flags hold.
        if (queries_fail) return CoreError::actor("window query failed");
        return value;
    }
};

class FakeTray final : public TrayIcon {
public:
    TrayIconSpec spec;
    TrayHandlers handlers;
    // std::less<> lets a test look up an item by string_view; a later text for the same id
    // overwrites the earlier one.
    std::map<std::string, std::string, std::less<>> item_texts;
    std::string tooltip;
    bool visible = true;
    bool host_present = true;

    Status set_item_text(std::string_view id, const std::string& text) override {
        item_texts[std::string(id)] = text;
        return ok_status();
    }
    Status set_tooltip(const std::string& text) override {
        tooltip = text;
        return ok_status();
    }
    void set_visible(bool v) override { visible = v; }
    // Either set_visible(false) or host_present = false makes the tray unusable.
    bool usable() const override { return visible && host_present; }
};

class FakeNotifier final : public Notifier {
public:
    struct Shown {
        Notification notification;
        NotificationCallbacks callbacks;
    };
    std::vector<Shown> shown;
    std::vector<NotificationKey> closed;
    std::vector<std::string> calls;  // "show group/tag" and "close group/tag", in order

    void show(Notification notification, NotificationCallbacks callbacks) override {
        // The log entry is built before the notification is moved into `shown`, whose move leaves
        // the key's strings unspecified.
        calls.push_back("show " + notification.key.group + "/" + notification.key.tag);
        shown.push_back({std::move(notification), std::move(callbacks)});
    }
    void close(const NotificationKey& key) override {
        // A close for a key never shown is still logged and kept.
        calls.push_back("close " + key.group + "/" + key.tag);
        closed.push_back(key);
    }
};

}  // namespace velmara::shell
