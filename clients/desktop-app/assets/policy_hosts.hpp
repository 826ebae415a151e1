#pragma once
// The outside origins the front-end may reach, as they appear in its content-security policy.
// Each can be replaced at configure time (the CMake cache variable of the same name).

#include <string_view>

// The web API and the real-time service this build's front-end talks to: its build settings
// (VELMARA_WEB_API_ORIGIN, VELMARA_WEB_REALTIME_ORIGIN), else the production ones below.
#ifndef VELMARA_API_ORIGIN_PRODUCTION
#define VELMARA_API_ORIGIN_PRODUCTION "https://api.velmara.app"
#endif
#ifndef VELMARA_REALTIME_ORIGIN_PRODUCTION
#define VELMARA_REALTIME_ORIGIN_PRODUCTION "wss://realtime.velmara.app"
#endif
#ifndef VELMARA_BUILD_API_ORIGIN
#define VELMARA_BUILD_API_ORIGIN VELMARA_API_ORIGIN_PRODUCTION
#endif
#ifndef VELMARA_BUILD_REALTIME_ORIGIN
#define VELMARA_BUILD_REALTIME_ORIGIN VELMARA_REALTIME_ORIGIN_PRODUCTION
#endif
// Development builds only: the development server the program loads the front-end from.
#ifndef VELMARA_BUILD_DEV_SERVER
#define VELMARA_BUILD_DEV_SERVER ""
#endif
// The SIP provider's WebRTC service; the policy lists it for https and for wss.
#ifndef VELMARA_SIP_PROVIDER_HOST
#define VELMARA_SIP_PROVIDER_HOST "rtc.telnyx.com"
#endif
#ifndef VELMARA_SIGN_IN_ORIGIN
#define VELMARA_SIGN_IN_ORIGIN "https://accounts.google.com"
#endif
// The host of Google's OAuth 2.0 authorisation endpoint, which the system browser opens for a
// sign-in (not a policy origin: the page never loads it).
#ifndef VELMARA_GOOGLE_AUTH_HOST
#define VELMARA_GOOGLE_AUTH_HOST "accounts.google.com"
#endif

namespace velmara::assets::policy_hosts {

inline constexpr std::string_view api_production = VELMARA_API_ORIGIN_PRODUCTION;
inline constexpr std::string_view realtime_production = VELMARA_REALTIME_ORIGIN_PRODUCTION;
inline constexpr std::string_view build_api = VELMARA_BUILD_API_ORIGIN;
inline constexpr std::string_view build_realtime = VELMARA_BUILD_REALTIME_ORIGIN;
inline constexpr std::string_view build_dev_server = VELMARA_BUILD_DEV_SERVER;
inline constexpr std::string_view sip_provider_host = VELMARA_SIP_PROVIDER_HOST;
inline constexpr std::string_view sign_in = VELMARA_SIGN_IN_ORIGIN;
inline constexpr std::string_view google_auth_host = VELMARA_GOOGLE_AUTH_HOST;

}  // namespace velmara::assets::policy_hosts
