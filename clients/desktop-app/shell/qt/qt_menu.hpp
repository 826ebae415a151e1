#pragma once
// The application menu on the main window's QMenuBar. Normal items report their id; the standard
// items act themselves: Close Window closes the window (the close-to-tray path), Minimize and
// Maximize act on it, About names the product and its version, and the Edit items go to the page
// through `on_edit`. Accelerators are window-wide shortcuts, so they fire while the page has the
// focus; the page keeps every chord no item carries. A disabled item's accelerator still reaches
// `on_item`, whose guard refuses it with a log line.

#include "clients/desktop-app/shell/menu.hpp"

#include <QKeySequence>

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

class QMainWindow;

namespace velmara::shell {

// The key sequence of a parsed accelerator (Ctrl, Alt, Shift, Meta and one key).
QKeySequence key_sequence(const Accelerator& accelerator);

// Makes `spec` on `window`'s menu bar; the handles of its normal items in the MenuSpec's order.
Result<std::vector<std::shared_ptr<MenuItem>>> build_qt_menu(QMainWindow& window, const MenuSpec& spec,
                                                             std::function<void(std::string_view)> on_item,
                                                             std::function<void(StandardItem)> on_edit);

}  // namespace velmara::shell
