#include "clients/desktop-app/shell/qt/qt_main_window.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace velmara::shell {
namespace {

xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// Asks the X window manager to add or remove the window's demands-attention state (EWMH). Qt's
// own alert is skipped while Qt still counts the window as its focus window, which it does after
// the window was hidden with nothing else of ours to take the focus: exactly when a call rings.
// False where there is no X11 (Wayland).
bool ask_window_manager_for_attention(QWidget& window, bool demand) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection() || !window.windowHandle()) return false;
    xcb_connection_t* connection = x11->connection();
    xcb_client_message_event_t event;
    std::memset(&event, 0, sizeof event);
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(window.winId());
    event.type = intern(connection, "_NET_WM_STATE");
    event.data.data32[0] = demand ? 1 : 0;  // _NET_WM_STATE_ADD or _NET_WM_STATE_REMOVE
    event.data.data32[1] = intern(connection, "_NET_WM_STATE_DEMANDS_ATTENTION");
    event.data.data32[3] = 1;  // from a normal application
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
    return true;
}

}  // namespace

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
        (void)ask_window_manager_for_attention(window_, true);
        return ok_status();
    }
    // The toolkit has no public call to stop asking; its own clearing slot does exactly that.
    const bool told_manager = ask_window_manager_for_attention(window_, false);
    auto* handle = window_.windowHandle();
    if (!handle) return ok_status();
    if (!QMetaObject::invokeMethod(handle, "_q_clearAlert", Qt::DirectConnection) && !told_manager)
        return CoreError::actor("the window cannot stop asking for attention");
    return ok_status();
}

}  // namespace velmara::shell
