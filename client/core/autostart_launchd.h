// Launch at login through a per-user launchd agent: which executable is registered,
// the agent's property list in ~/Library/LaunchAgents, and loading and unloading it
// with `launchctl`. Portable code: it is built and tested on every platform, and the
// app uses it on macOS (see autostart.h).
//
// Any thread; no locks and no state of their own (the file system is the only record
// of whether the agent is installed). The functions read HOME, TMPDIR and PATH from
// the environment, which must not change while they run. Enabling and disabling wait
// for `launchctl` to end.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace oakhoard {

// The agent's launchd label; with ".plist" also its file name.
inline constexpr std::string_view autostartLabel = "app.oakhoard";

// The error text for an executable in a temporary build location (see isTempBinary).
inline constexpr std::string_view tempBinaryMessage =
    "autostart: running from a temporary build \u2014 install the binary to a permanent location first";

// The absolute, link-free path of the executable that login should start: `executable`
// when given, else the running process's executable. A relative path is taken against
// the working folder the process had at start (a leading "./" dropped). When links
// cannot be resolved the path is used as it stands. Errors: "cannot find executable
// path" when the platform names none, the start folder's getcwd failure, and
// tempBinaryMessage when isTempBinary holds for the result.
Result<std::string> autostartTarget(const std::optional<std::string>& executable = std::nullopt);

// Whether an absolute path lies in a temporary build location: inside the build tree
// that produced this program, or inside $TMPDIR ("/tmp" when empty). Both folders are
// freed of symbolic links first; `path` is compared as it stands, by text. A TMPDIR
// that cannot be resolved counts as no temporary folder.
bool isTempBinary(std::string_view path);

// $HOME/Library/LaunchAgents/app.oakhoard.plist; "$HOME is not defined" when HOME is
// unset or empty.
Result<std::string> launchAgentPath();

// The launchd domain of the user's graphical login: "gui/" and the numeric user id.
std::string guiDomain();

// `text` with "&", "<" and ">" replaced by their XML entities in one pass (an existing
// "&amp;" becomes "&amp;amp;"); nothing else changes.
std::string escapeXml(std::string_view text);

// The agent's property list for an executable: fourteen tab-indented lines, each
// ending in a line feed, that run the executable with no arguments at every load.
std::string launchAgentPlist(std::string_view executable);

namespace launchd {

// Whether anything (file, folder, link) stands at launchAgentPath. Nothing there is
// false without an error; any other lookup failure is false with the error.
Result<bool> autostartEnabled();

// Writes the property list (folders 0755, file 0644, replacing an earlier one) for
// autostartTarget(executable) and runs `launchctl bootstrap gui/<uid> <plist>`.
// Nothing is written when the target is refused. Whatever launchctl reports is
// ignored: the file in place is what counts.
Status enableAutostart(const std::optional<std::string>& executable = std::nullopt);

// Runs `launchctl bootout gui/<uid>/app.oakhoard`, ignoring its outcome, then deletes
// the property list (or an empty folder in its place). A missing file is no error.
Status disableAutostart();

}  // namespace launchd
}  // namespace oakhoard
