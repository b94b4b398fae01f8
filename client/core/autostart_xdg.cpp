#include "autostart_xdg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include <fmt/format.h>

#include "autostart_launchd.h"
#include "fsutil.h"
#include "utf8.h"

namespace oakhoard {

Result<std::string> desktopEntryPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG base directory rules and are ignored.
  if (xdg && xdg[0] == '/') return fmt::format("{}/autostart/{}.desktop", xdg, autostartLabel);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fmt::format("{}/.config/autostart/{}.desktop", home, autostartLabel);
}

Result<std::string> desktopExecValue(std::string_view executable) {
  // Desktop entries are UTF-8 text and string values hold no control characters
  // beyond the three with escapes; such a path would make the whole entry invalid.
  bool representable = utf8::sanitize(executable) == executable;
  for (char c : executable)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t' && c != '\r') representable = false;
  if (!representable)
    return fail("autostart: the executable path cannot be written in a desktop entry");

  // Two layers, inner first: the Exec key's quoting of one argument, then the escapes
  // of a string value, which readers undo before they parse the quoting. So a literal
  // backslash ends up as four.
  std::string quoted = "\"";
  for (char c : executable) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';  // "%%" is a literal percent, not a field code
    quoted += c;
  }
  quoted += '"';

  std::string value;
  value.reserve(quoted.size());
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

Result<std::string> desktopEntry(std::string_view executable) {
  OAK_TRY_ASSIGN(std::string exec, "", desktopExecValue(executable));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Oakhoard\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

namespace xdg {

Result<bool> autostartEnabled() {
  OAK_TRY_ASSIGN(std::string path, "", desktopEntryPath());
  return pathExists(path);
}

Status enableAutostart(const std::optional<std::string>& executable) {
  OAK_TRY_ASSIGN(std::string target, "", autostartTarget(executable));
  OAK_TRY_ASSIGN(std::string entry, "", desktopEntry(target));
  OAK_TRY_ASSIGN(std::string path, "", desktopEntryPath());
  // The base directory rules ask for 0700 on configuration folders that we create.
  OAK_TRY("", makeDirs(parentPath(path), 0700));
  return writeFileAtomic(path, entry, 0644);
}

Status disableAutostart() {
  OAK_TRY_ASSIGN(std::string path, "", desktopEntryPath());
  // This also takes away an empty folder standing in the file's place, which
  // autostartEnabled counts as installed.
  return removeIfExists(path);
}

}  // namespace xdg
}  // namespace oakhoard
