#pragma once
// The program's URL opener, called on the UI thread whichever thread asks. Where the session bus
// has the desktop portal (org.freedesktop.portal.OpenURI), the URL goes to it over the user's own
// bus: the sign-in's authorisation URL, with its state token, then never stands on a command line
// of ours, which any local user could read. Without a portal, or when the portal cannot open it,
// the desktop's default handler opens it through QDesktopServices (xdg-open, URL as an argument).

#include <memory>

#include "clients/desktop-app/google_auth/url_opener.hpp"

namespace velmara::desktop {

std::shared_ptr<google_auth::UrlOpener> qt_url_opener();

}  // namespace velmara::desktop
