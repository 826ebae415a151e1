#pragma once
// The program's URL opener: the desktop's default handler through QDesktopServices, called on the
// UI thread whichever thread asks.

#include <memory>

#include "clients/desktop-app/lib/google_auth/url_opener.hpp"

namespace velmara::desktop {

std::shared_ptr<google_auth::UrlOpener> qt_url_opener();

}  // namespace velmara::desktop
