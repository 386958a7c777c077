// The desktop's pointer poll, which every text field starts for its whole life: the program stops
// it, and a text field still takes its clicks. Runs under Xvfb.

#include "../../views/ViewTestKit.h"
#include "app/shell/MousePoll.h"

namespace {

juce::JUCEApplicationBase* noApplication() { return nullptr; }

class MousePollXvfbTest : public viewtest::XvfbViewTest {};

TEST_F(MousePollXvfbTest, StoppedBesideATextFieldThatStillTakesItsClick) {
  juce::Component window("poll");
  window.setBounds(100, 100, 300, 100);
  juce::TextEditor field;
  field.setBounds(10, 10, 200, 30);
  window.addAndMakeVisible(field);
  window.addToDesktop(0);
  window.setVisible(true);
  ASSERT_TRUE(shell::globalMousePollRunning()) << "a text field no longer starts the poll";

  shell::stopGlobalMousePoll();
  EXPECT_FALSE(shell::globalMousePollRunning());
  runMessages(300);
  EXPECT_FALSE(shell::globalMousePollRunning()) << "started again with no mouse event";

  // A click goes in as events: the field takes the focus and the text typed after it.
  sendMouse(window, {50.0f, 25.0f}, juce::ModifierKeys::leftButtonModifier);
  sendMouse(window, {50.0f, 25.0f}, juce::ModifierKeys());
  ASSERT_TRUE(runMessagesUntil([&] { return field.hasKeyboardFocus(true); })) << "the click did not reach the field";
  field.insertTextAtCaret("typed");
  EXPECT_EQ(field.getText(), "typed");
  shell::stopGlobalMousePoll();
  EXPECT_FALSE(shell::globalMousePollRunning());
  window.removeFromDesktop();
}

// Without an application instance the framework keeps Xlib's fatal error handler, which ends the
// run on the first X error (a window's properties on a display without a window manager).
const bool kRegistered = [] {
  juce::JUCEApplicationBase::createInstance = &noApplication;
  return true;
}();

}  // namespace
