/*
 * Tests the dialog layer. setDialogs installs a dialogs object, whose function members implement
 * each dialog, and returns the one it replaced. Free functions such as enterText and showInfo call
 * through the installed object. The tests check that missing implementations fail, that an open
 * dialog holds up only its own caller, and that testing::ScriptedDialogs answers from a queue
 * while recording what was shown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dialogs.h"
#include "scripted_dialogs.h"

namespace oakhoard {
namespace {

using namespace std::chrono_literals;

TEST(Dialogs, WithoutAnImplementationEveryDialogFails) {
  // With no implementation, every call fails with the text no dialog facility. The returned
  // previous object is restored at the end.
  auto previous = setDialogs(nullptr);
  auto text = enterText("Oakhoard", "prompt", textEntry::plain);
  EXPECT_TRUE(text.failed());
  EXPECT_EQ(text.error.text, "no dialog facility");
  EXPECT_TRUE(showError("Oakhoard", "x").failed());

  // A partial implementation fails only the dialogs it lacks.
  auto partial = std::make_shared<dialogs>();
  // Only showInfo is set, so showInfo succeeds and chooseFolder, left empty, fails.
  partial->showInfo = [](std::string_view, std::string_view) { return dialogResult<dialogNone>::answered({}); };
  setDialogs(partial);
  EXPECT_TRUE(showInfo("Oakhoard", "x").ok());
  EXPECT_TRUE(chooseFolder("Oakhoard").failed());
  setDialogs(std::move(previous));
}

// enterText blocks inside its implementation until release is set. Meanwhile a showInfo from
// another thread, and a ScriptedDialogs swap used on this thread, must both finish. The blocked
// call still returns its own answer afterwards.
TEST(Dialogs, AnOpenDialogBlocksOnlyItsCaller) {
  std::promise<void> opened;
  std::promise<void> release;
  auto releaseFuture = release.get_future().share();
  auto impl = std::make_shared<dialogs>();
  impl->enterText = [&, releaseFuture](std::string_view, std::string_view, textEntry) {
    opened.set_value();
    releaseFuture.wait();
    return dialogResult<std::string>::answered("typed");
  };
  impl->showInfo = [](std::string_view, std::string_view) { return dialogResult<dialogNone>::answered({}); };
  auto previous = setDialogs(impl);

  auto pending = std::async(std::launch::async, [] { return enterText("Oakhoard", "key", textEntry::masked); });
  ASSERT_EQ(opened.get_future().wait_for(10s), std::future_status::ready);
  // While the prompt is open, another thread's dialog and a swap both go through.
  auto other = std::async(std::launch::async, [] { return showInfo("Oakhoard", "meanwhile"); });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get().ok());
  {
    // Installed while the prompt is open; this thread's next enterText gets the scripted text.
    testing::ScriptedDialogs scripted;
    scripted.answer(testing::scriptedAnswer::ok("scripted"));
    EXPECT_EQ(enterText("Oakhoard", "p", textEntry::plain).value, "scripted");
  }
  release.set_value();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto typed = pending.get();
  EXPECT_TRUE(typed.ok());
  EXPECT_EQ(typed.value, "typed");
  setDialogs(std::move(previous));
}

// The three queued answers go, in order, to the next three dialogs, and the fourth dialog finds
// the queue empty and is cancelled. A failure answer carries both error text and a value. shown()
// lists all four dialogs with their kind, title, text, items and buttons.
TEST(Dialogs, ScriptedDialogsRecordWhatWasShown) {
  testing::ScriptedDialogs scripted;
  scripted.answer(testing::scriptedAnswer::pick(1));
  scripted.answer(testing::scriptedAnswer::cancel());
  scripted.answer(testing::scriptedAnswer::failure("boom", "half"));
  auto picked = chooseFromList("Oakhoard — Restore", "Pick one", {"a", "b"});
  auto declined = askQuestion("Oakhoard — Confirm restore", "Sure?", "Restore", "Cancel");
  auto broken = chooseFolder("Oakhoard");
  auto unscripted = showError("Oakhoard", "late");
  EXPECT_TRUE(picked.ok());
  EXPECT_EQ(picked.value, 1u);
  EXPECT_TRUE(declined.cancelled());
  EXPECT_TRUE(broken.failed());
  EXPECT_EQ(broken.error.text, "boom");
  EXPECT_EQ(broken.value, "half");
  EXPECT_TRUE(unscripted.cancelled()) << "an empty queue answers cancelled";

  auto shown = scripted.shown();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].kind, testing::dialogKind::chooseFromList);
  EXPECT_EQ(shown[0].items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(shown[1].kind, testing::dialogKind::askQuestion);
  EXPECT_EQ(shown[1].title, "Oakhoard — Confirm restore");
  EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{"Restore", "Cancel"}));
  EXPECT_EQ(shown[3].kind, testing::dialogKind::showError);
  EXPECT_EQ(shown[3].text, "late");
}

}  // namespace
}  // namespace oakhoard
