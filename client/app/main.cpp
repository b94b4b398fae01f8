// Process start of the client.
#include <QApplication>

#include "config.h"
#include "log.h"

// Logs the saved game folder or the settings error, and exits with status 0 either way.
int main(int, char**) {
  using namespace oakhoard;
  auto folder = loadFolder();
  if (!folder) {
    logLine("settings: " + folder.error().text);
    return 0;
  }
  logf("WoW folder: {}", *folder);
  return 0;
}
