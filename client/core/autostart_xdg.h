// Launch at login on freedesktop desktops (GNOME, KDE, Xfce, ...): a desktop entry in
// the user's autostart folder, which the session starts at each login. No external
// program is involved; the entry is read at the next login. The app uses this on
// Linux (see autostart.h); the code is portable and tested everywhere.
//
// Any thread; no locks and no state of their own (the entry file is the only record).
// The functions read HOME, XDG_CONFIG_HOME and TMPDIR from the environment, which must
// not change while they run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace oakhoard {

// $XDG_CONFIG_HOME/autostart/app.oakhoard.desktop when XDG_CONFIG_HOME is an absolute
// path, else $HOME/.config/autostart/app.oakhoard.desktop; an error without either.
Result<std::string> desktopEntryPath();

// The Exec value that runs `executable` with no arguments: the path quoted in double
// quotes with `"`, '`', '$' and '\' backslash-escaped and '%' doubled, then escaped as
// a string value ('\' doubled; line feed, tab and carriage return as \n, \t, \r).
// Fails for paths that a desktop entry cannot hold (invalid UTF-8, other control
// characters).
Result<std::string> desktopExecValue(std::string_view executable);

// The whole entry for an executable, six lines each ending in a line feed:
//   [Desktop Entry]
//   Type=Application
//   Name=Oakhoard
//   Exec=<desktopExecValue>
//   Terminal=false
//   X-GNOME-Autostart-enabled=true
Result<std::string> desktopEntry(std::string_view executable);

namespace xdg {

// Whether anything (file, folder, link) stands at desktopEntryPath. Nothing there is
// false without an error; any other lookup failure is false with the error.
Result<bool> autostartEnabled();

// Writes the entry for autostartTarget(executable), replacing an earlier one (missing
// folders created 0700, file 0644). Nothing is written when the target is refused.
Status enableAutostart(const std::optional<std::string>& executable = std::nullopt);

// Deletes the entry (or an empty folder in its place). A missing entry is no error.
Status disableAutostart();

}  // namespace xdg
}  // namespace oakhoard
