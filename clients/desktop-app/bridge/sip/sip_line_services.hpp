#pragma once
// The bridge's line services on the SIP layer: call cores on the SIP call transport (their own
// connection, or the registration connection) and the line's registration client.

#include <memory>

#include "clients/desktop-app/bridge/line_services.hpp"
#include "clients/desktop-app/bridge/open_dialogs.hpp"

namespace velmara::bridge {

// `open_dialogs`: where the call cores record their established calls (null: nowhere).
std::shared_ptr<LineServices> sip_line_services(std::shared_ptr<OpenDialogBook> open_dialogs = nullptr);

}  // namespace velmara::bridge
