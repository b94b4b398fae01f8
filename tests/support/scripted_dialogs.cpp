/*
 * Provides dialogs for tests. The constructor installs a dialogs table whose every function logs
 * the request in a shared State, then turns the next queued answer into that function's result
 * type. answer() appends to the queue and shown() copies the log, both under State's lock. The
 * destructor reinstalls whichever table was active before.
 */
#include "scripted_dialogs.h"

#include <utility>

namespace oakhoard::testing {

// This object and every installed function hold State through shared_ptr.
struct ScriptedDialogs::State {
  std::mutex lock;
  std::deque<scriptedAnswer> answers;
  std::vector<shownDialog> shown;

  // The dialog is logged before an answer is taken, so an unanswered dialog is still listed. An
  // empty queue yields cancel.
  scriptedAnswer record(shownDialog d) {
    std::lock_guard guard(lock);
    shown.push_back(std::move(d));
    if (answers.empty()) return scriptedAnswer::cancel();
    scriptedAnswer a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
};

namespace {

// An ok answer becomes answered and a cancelled one becomes cancel. A failure keeps the value
// (partial text or index) next to the error built from the answer's text.
template <class T>
dialogResult<T> resultOf(const scriptedAnswer& a, T value) {
  switch (a.status) {
    case dialogStatus::ok: return dialogResult<T>::answered(std::move(value));
    case dialogStatus::cancelled: return dialogResult<T>::cancel();
    case dialogStatus::failed: break;
  }
  return dialogResult<T>::failure(makeError(a.error), std::move(value));
}

}  // namespace

ScriptedDialogs::ScriptedDialogs() : state_(std::make_shared<State>()) {
  auto impl = std::make_shared<dialogs>();
  // The functions share the state, so a dialog still open on another thread when this
  // object goes away finds it alive.
  auto state = state_;
  impl->chooseFolder = [state](std::string_view title) {
    auto a = state->record({dialogKind::chooseFolder, std::string(title), {}, {}, {}, textEntry::plain});
    return resultOf(a, a.text);
  };
  impl->enterText = [state](std::string_view title, std::string_view prompt, textEntry mode) {
    auto a = state->record({dialogKind::enterText, std::string(title), std::string(prompt), {}, {}, mode});
    return resultOf(a, a.text);
  };
  impl->chooseFromList = [state](std::string_view title, std::string_view text, const std::vector<std::string>& items) {
    auto a = state->record({dialogKind::chooseFromList, std::string(title), std::string(text), items, {}, textEntry::plain});
    // A list dialog is answered with the answer's index, and its items are logged as shown.
    return resultOf(a, a.index);
  };
  impl->askQuestion = [state](std::string_view title, std::string_view text, std::string_view accept,
                              std::string_view decline) {
    // The buttons hold the accept label, then the decline label.
    auto a = state->record({dialogKind::askQuestion, std::string(title), std::string(text), {},
                            {std::string(accept), std::string(decline)}, textEntry::plain});
    return resultOf(a, dialogNone{});
  };
  impl->showInfo = [state](std::string_view title, std::string_view text) {
    auto a = state->record({dialogKind::showInfo, std::string(title), std::string(text), {}, {}, textEntry::plain});
    return resultOf(a, dialogNone{});
  };
  impl->showError = [state](std::string_view title, std::string_view text) {
    auto a = state->record({dialogKind::showError, std::string(title), std::string(text), {}, {}, textEntry::plain});
    return resultOf(a, dialogNone{});
  };
  // setDialogs hands back the implementation it replaced, which is kept for the destructor.
  previous_ = setDialogs(std::move(impl));
}

ScriptedDialogs::~ScriptedDialogs() { setDialogs(std::move(previous_)); }

void ScriptedDialogs::answer(scriptedAnswer a) {
  std::lock_guard guard(state_->lock);
  state_->answers.push_back(std::move(a));
}

std::vector<shownDialog> ScriptedDialogs::shown() const {
  std::lock_guard guard(state_->lock);
  return state_->shown;
}

}  // namespace oakhoard::testing
