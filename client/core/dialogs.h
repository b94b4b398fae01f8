// The dialogs through which the actions talk to the user: folder chooser, text entry,
// single-choice list, question, info box and error box. The core only calls them; the
// GUI shell installs the implementation (tests install a scripted one).
//
// The free functions may run on any thread except the UI thread: each shows its dialog
// (the implementation hands the work to the UI thread) and blocks only its caller until
// the user answers. The current implementation is swapped under a lock that is never
// held while a dialog is open, so dialogs on several threads can be open at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace oakhoard {

enum class dialogStatus {
  ok,         // the user confirmed; `value` holds the answer
  cancelled,  // the user closed or declined the dialog
  failed,     // the dialog could not be shown or answered; `error` says why
};

// What a dialog gave back. A failed dialog may still carry a partial `value`.
template <class T>
struct dialogResult {
  dialogStatus status = dialogStatus::failed;
  T value{};
  Error error;

  bool ok() const { return status == dialogStatus::ok; }
  bool cancelled() const { return status == dialogStatus::cancelled; }
  bool failed() const { return status == dialogStatus::failed; }

  static dialogResult answered(T v) { return {dialogStatus::ok, std::move(v), {}}; }
  static dialogResult cancel() { return {dialogStatus::cancelled, {}, {}}; }
  static dialogResult failure(Error e, T partial = {}) { return {dialogStatus::failed, std::move(partial), std::move(e)}; }
};

// The value of dialogs that give back nothing but their status.
struct dialogNone {
  bool operator==(const dialogNone&) const = default;
};

enum class textEntry { plain, masked };

// One implementation of every dialog. Each dialog has a title; a missing function
// makes that dialog fail.
struct dialogs {
  // A folder chooser: the absolute path of the one folder chosen.
  std::function<dialogResult<std::string>(std::string_view title)> chooseFolder;
  // A one-line text field under `prompt`, empty at the start, with OK and Cancel.
  std::function<dialogResult<std::string>(std::string_view title, std::string_view prompt, textEntry mode)> enterText;
  // A list of which the user picks one item: its index in `items`.
  std::function<dialogResult<std::size_t>(std::string_view title, std::string_view text,
                                          const std::vector<std::string>& items)>
      chooseFromList;
  // A question with two buttons: `accept` answers ok, `decline` answers cancelled.
  std::function<dialogResult<dialogNone>(std::string_view title, std::string_view text, std::string_view accept,
                                         std::string_view decline)>
      askQuestion;
  std::function<dialogResult<dialogNone>(std::string_view title, std::string_view text)> showInfo;
  std::function<dialogResult<dialogNone>(std::string_view title, std::string_view text)> showError;
};

// Installs the process-wide implementation and gives back the previous one (empty at
// start: every dialog then fails).
std::shared_ptr<const dialogs> setDialogs(std::shared_ptr<const dialogs> impl);

// The dialogs, shown through the current implementation.
dialogResult<std::string> chooseFolder(std::string_view title);
dialogResult<std::string> enterText(std::string_view title, std::string_view prompt, textEntry mode);
dialogResult<std::size_t> chooseFromList(std::string_view title, std::string_view text,
                                         const std::vector<std::string>& items);
dialogResult<dialogNone> askQuestion(std::string_view title, std::string_view text, std::string_view accept,
                                     std::string_view decline);
dialogResult<dialogNone> showInfo(std::string_view title, std::string_view text);
dialogResult<dialogNone> showError(std::string_view title, std::string_view text);

}  // namespace oakhoard
