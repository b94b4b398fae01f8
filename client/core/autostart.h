// Launch at login as the app sees it: whether it is installed, and turning it on and
// off. The platform's mechanism is chosen at compile time: a launchd agent on macOS
// (autostart_launchd.h), a freedesktop autostart entry elsewhere (autostart_xdg.h).
//
// Run on the UI thread by the "Beim Login starten" handler; they hold it until done
// (on macOS until `launchctl` has ended). No locks, no state of their own.
#pragma once

#include "autostart_launchd.h"
#include "autostart_xdg.h"
#include "error.h"

namespace oakhoard {

#ifdef __APPLE__
namespace autostartPlatform = launchd;
#else
namespace autostartPlatform = xdg;
#endif

// Whether launch at login is installed. The menu's check mark treats an error as
// "not installed".
inline Result<bool> autostartEnabled() { return autostartPlatform::autostartEnabled(); }

// Installs launch at login for the running executable. No error means the check mark
// may be set; a build in a temporary location is refused with tempBinaryMessage.
inline Status enableAutostart() { return autostartPlatform::enableAutostart(); }

// Removes launch at login. No error means the check mark may be cleared; not being
// installed is no error.
inline Status disableAutostart() { return autostartPlatform::disableAutostart(); }

}  // namespace oakhoard
