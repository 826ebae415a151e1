// Quitting: a call that exists ends first, as the person's hang-up would end it, so the far end
// hears of it and Recent calls shows it ended. The page ends its own call and sends its report;
// then the calling core hangs up whatever the page left live and its last messages go out. The
// whole wait is bounded: a dead network or a stuck page never keeps the program from exiting. Last,
// the line is taken down at the registrar, so that calls to the person go to the provider's
// handling for a phone that is off instead of to a program that is gone.

#include "clients/desktop-app/shell/shell.hpp"

#include "core/common/log.hpp"

namespace velmara::shell {

void Shell::quit_app(std::string_view via) {
    sequence_.assert_here();
    if (quit_stage_ != QuitStage::running) return;  // one quit at a time; its bound holds
    log::info(shell_log_target, "quitting Velmara", {{"via", std::string(via)}});
    quit_requested_ = true;
    clear_native_alerts();
    end_calls_then_exit();
}

void Shell::end_calls_then_exit() {
    const auto& page = alerts_.softphone;
    const bool page_call = page.call_active || page.incoming;
    const auto& native = platform_.native_calls;
    const bool native_call = native.live && native.live();
    if (!platform_.after) {
        exit_now();
        return;
    }
    if (!page_call && !native_call) {
        // The window goes at once; the un-REGISTER follows behind it.
        if (platform_.window && native.unregister) (void)platform_.window->hide();
        unregister_then_exit();
        return;
    }
    log::info(shell_log_target, "ending the call before quitting");
    // The window goes at once; the call's end follows behind it.
    if (platform_.window) (void)platform_.window->hide();

    std::weak_ptr<Shell*> weak = self_;
    platform_.after(platform_.quit_timings.total, [weak] {
        auto self = weak.lock();
        if (!self || (*self)->quit_stage_ == QuitStage::exiting) return;
        log::warn(shell_log_target, "the call did not finish ending in time; quitting all the same");
        (*self)->exit_now();
    });
    const bool asked = platform_.emit_to_page &&
                       platform_.emit_to_page(std::string(quit_requested_event), "{}").ok();
    if (!asked) {
        end_native_calls();
        return;
    }
    quit_stage_ = QuitStage::waiting_for_page;
    platform_.after(platform_.quit_timings.page, [weak] {
        auto self = weak.lock();
        if (!self || (*self)->quit_stage_ != QuitStage::waiting_for_page) return;
        log::warn(shell_log_target, "the page did not end its call in time; the calling core hangs up");
        (*self)->end_native_calls();
    });
}

void Shell::on_page_ready_to_quit() {
    sequence_.assert_here();
    if (quit_stage_ == QuitStage::waiting_for_page) end_native_calls();
}

void Shell::end_native_calls() {
    quit_stage_ = QuitStage::waiting_for_core;
    if (platform_.native_calls.end) platform_.native_calls.end();
    exit_once_core_settled();
}

void Shell::exit_once_core_settled() {
    if (quit_stage_ != QuitStage::waiting_for_core) return;
    const auto& settled = platform_.native_calls.settled;
    if (!settled || settled()) {
        log::info(shell_log_target, "the call has ended; exiting");
        unregister_then_exit();
        return;
    }
    std::weak_ptr<Shell*> weak = self_;
    platform_.after(platform_.quit_timings.core_poll, [weak] {
        if (auto self = weak.lock()) (*self)->exit_once_core_settled();
    });
}

void Shell::unregister_then_exit() {
    const auto& native = platform_.native_calls;
    if (!native.unregister || !native.line_down) {
        exit_now();
        return;
    }
    quit_stage_ = QuitStage::unregistering;
    native.unregister();
    std::weak_ptr<Shell*> weak = self_;
    platform_.after(platform_.quit_timings.unregister, [weak] {
        auto self = weak.lock();
        if (!self || (*self)->quit_stage_ != QuitStage::unregistering) return;
        log::warn(shell_log_target, "the registrar did not answer the un-REGISTER in time; exiting all the same");
        (*self)->exit_now();
    });
    exit_once_line_down();
}

void Shell::exit_once_line_down() {
    if (quit_stage_ != QuitStage::unregistering) return;
    if (platform_.native_calls.line_down()) {
        exit_now();
        return;
    }
    std::weak_ptr<Shell*> weak = self_;
    platform_.after(platform_.quit_timings.core_poll, [weak] {
        if (auto self = weak.lock()) (*self)->exit_once_line_down();
    });
}

void Shell::exit_now() {
    quit_stage_ = QuitStage::exiting;
    if (platform_.exit) platform_.exit(0);
}

}  // namespace velmara::shell
