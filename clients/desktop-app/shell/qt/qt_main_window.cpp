#include "clients/desktop-app/shell/qt/qt_main_window.hpp"

#include <QApplication>
#include <QMetaObject>
#include <QWidget>
#include <QWindow>

namespace velmara::shell {

Status QtMainWindow::hide() {
    window_.hide();
    return ok_status();
}

Status QtMainWindow::show() {
    window_.show();
    return ok_status();
}

Status QtMainWindow::minimise() {
    window_.setWindowState(window_.windowState() | Qt::WindowMinimized);
    return ok_status();
}

Status QtMainWindow::unminimise() {
    window_.setWindowState(window_.windowState() & ~Qt::WindowMinimized);
    return ok_status();
}

Status QtMainWindow::set_focus() {
    window_.raise();
    window_.activateWindow();
    return ok_status();
}

Result<bool> QtMainWindow::is_visible() const { return window_.isVisible(); }
Result<bool> QtMainWindow::is_minimised() const { return window_.isMinimized(); }
Result<bool> QtMainWindow::is_focused() const { return window_.isActiveWindow(); }

Status QtMainWindow::request_attention(Attention kind) {
    if (kind == Attention::critical) {
        QApplication::alert(&window_, 0);  // until the window is brought forward
        return ok_status();
    }
    // The toolkit has no public call to stop asking; its own clearing slot does exactly that.
    auto* handle = window_.windowHandle();
    if (!handle) return ok_status();
    if (!QMetaObject::invokeMethod(handle, "_q_clearAlert", Qt::DirectConnection))
        return CoreError::actor("the window cannot stop asking for attention");
    return ok_status();
}

}  // namespace velmara::shell
