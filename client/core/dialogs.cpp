/*
 * Forwards each dialog call to one process-wide implementation held in a shared pointer.
 * setDialogs swaps that pointer under a mutex, and show copies it under the same mutex and then
 * calls the chosen member after the lock is released. The copy keeps the old implementation alive
 * while its dialog is open, even if another thread swaps in a new one. When no implementation is
 * installed, or the chosen member is empty, the call gives back a failed result.
 */
#include "dialogs.h"

#include <mutex>
#include <utility>

namespace oakhoard {

namespace {

std::mutex currentLock;
// Empty until the first setDialogs call; guarded by currentLock.
std::shared_ptr<const dialogs> current;

std::shared_ptr<const dialogs> currentDialogs() {
  std::lock_guard guard(currentLock);
  return current;
}

// Calls one member of the current implementation without holding the lock, so that a
// dialog left open never blocks another thread's dialog or a swap.
template <class T, class Member, class... Args>
dialogResult<T> show(Member member, Args&&... args) {
  auto impl = currentDialogs();
  // An empty std::function member counts the same as no implementation: the result is failed with
  // a default value.
  if (!impl || !((*impl).*member)) return dialogResult<T>::failure(makeError("no dialog facility"));
  return ((*impl).*member)(std::forward<Args>(args)...);
}

}  // namespace

std::shared_ptr<const dialogs> setDialogs(std::shared_ptr<const dialogs> impl) {
  std::lock_guard guard(currentLock);
  // The caller receives the previous implementation, but any thread still inside one of its
  // dialogs holds its own reference, so dropping the returned pointer does not destroy it under
  // that thread.
  return std::exchange(current, std::move(impl));
}

dialogResult<std::string> chooseFolder(std::string_view title) {
  return show<std::string>(&dialogs::chooseFolder, title);
}

dialogResult<std::string> enterText(std::string_view title, std::string_view prompt, textEntry mode) {
  return show<std::string>(&dialogs::enterText, title, prompt, mode);
}

dialogResult<std::size_t> chooseFromList(std::string_view title, std::string_view text,
                                         const std::vector<std::string>& items) {
  return show<std::size_t>(&dialogs::chooseFromList, title, text, items);
}

dialogResult<dialogNone> askQuestion(std::string_view title, std::string_view text, std::string_view accept,
                                     std::string_view decline) {
  return show<dialogNone>(&dialogs::askQuestion, title, text, accept, decline);
}

dialogResult<dialogNone> showInfo(std::string_view title, std::string_view text) {
  return show<dialogNone>(&dialogs::showInfo, title, text);
}

dialogResult<dialogNone> showError(std::string_view title, std::string_view text) {
  return show<dialogNone>(&dialogs::showError, title, text);
}

}  // namespace oakhoard
