#pragma once
// The main window's operations for the shell, on a Qt top-level widget.

#include "clients/desktop-app/shell/platform.hpp"

class QWidget;

namespace velmara::shell {

class QtMainWindow final : public MainWindow {
public:
    explicit QtMainWindow(QWidget& window) : window_(window) {}

    Status hide() override;
    Status show() override;
    Status minimise() override;
    Status unminimise() override;
    Status set_focus() override;
    Result<bool> is_visible() const override;
    Result<bool> is_minimised() const override;
    Result<bool> is_focused() const override;
    Status request_attention(Attention kind) override;

private:
    QWidget& window_;
};

}  // namespace velmara::shell
