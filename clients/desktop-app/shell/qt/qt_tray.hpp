#pragma once
// The tray icon on QSystemTrayIcon: a StatusNotifierItem on the session bus where a tray host
// (org.kde.StatusNotifierWatcher with a registered host) is there, an XEmbed icon where an X tray
// is all there is. Whether the icon can still be reached is followed without blocking: the watcher's
// presence and its host registrations are tracked from D-Bus signals and asynchronous queries.

#include "clients/desktop-app/shell/platform.hpp"

#include <QIcon>
#include <QString>

#include <string>

namespace velmara::shell {

// The tooltip as it is handed to the tray host. The hosts that show tooltips guess whether a text
// is markup as Qt does (the X tray through QToolTip, Plasma's tray through Qt Quick): a text that
// would be taken for markup is sent as an escaped paragraph, so it shows exactly as given and its
// tags (images, links) never come alive; any other text is sent as it is.
QString tray_tooltip_text(const std::string& tooltip);

// Builds the icon from `spec` with `icon` as its image; fails when the desktop offers no tray.
Result<std::unique_ptr<TrayIcon>> build_qt_tray(const TrayIconSpec& spec, TrayHandlers handlers, const QIcon& icon);

}  // namespace velmara::shell
