// A dialog implementation for tests: it answers from a queue that the test fills and
// records every dialog shown (kind, title, text, items, buttons). While it lives it is
// the process-wide implementation; destruction puts the previous one back.
//
// Dialogs may be shown from any thread; the queue and the record are guarded by a lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dialogs.h"

namespace oakhoard::testing {

enum class dialogKind { chooseFolder, enterText, chooseFromList, askQuestion, showInfo, showError };

struct shownDialog {
  dialogKind kind = dialogKind::showInfo;
  std::string title;
  std::string text;  // the prompt of a text entry, the message of the others
  std::vector<std::string> items;
  std::vector<std::string> buttons;  // a question's accept and decline labels
  textEntry mode = textEntry::plain;
};

// One answer. With an empty queue every dialog answers "cancelled".
struct scriptedAnswer {
  dialogStatus status = dialogStatus::ok;
  std::string text;        // the answer of a folder chooser or a text entry
  std::size_t index = 0;   // the answer of a list
  std::string error;       // the failure's text when status is failed

  static scriptedAnswer ok(std::string text = {}) { return {dialogStatus::ok, std::move(text), 0, {}}; }
  static scriptedAnswer pick(std::size_t index) { return {dialogStatus::ok, {}, index, {}}; }
  static scriptedAnswer cancel() { return {dialogStatus::cancelled, {}, 0, {}}; }
  // A failure that may still give back some text, as some dialog tools do.
  static scriptedAnswer failure(std::string error, std::string partial = {}) {
    return {dialogStatus::failed, std::move(partial), 0, std::move(error)};
  }
};

class ScriptedDialogs {
 public:
  ScriptedDialogs();
  ~ScriptedDialogs();
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  void answer(scriptedAnswer a);
  std::vector<shownDialog> shown() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<const dialogs> previous_;
};

}  // namespace oakhoard::testing
