#pragma once
// What every view suite shares: the framework set up on the test thread (which is then the message
// thread), a logger that turns framework assertion reports into test failures, a resource table the
// tests fill themselves, snapshots and colour probes.

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "app/views/ImageCache.h"
#include "support/TestSupport.h"

namespace viewtest {

// Collects what the framework logs; its assertion reports start with "JUCE Assertion failure".
class FrameworkLog : public juce::Logger {
 public:
  void logMessage(const juce::String& message) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_messages.add(message);
  }
  juce::String assertions() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    juce::StringArray found;
    for (const auto& m : m_messages)
      if (m.contains("JUCE Assertion failure")) found.add(m);
    return found.joinIntoString("\n");
  }

 private:
  mutable std::mutex m_mutex;
  juce::StringArray m_messages;
};

// Resource bytes by name, standing in for the embedded resources; counts the lookups.
class ResourceTable {
 public:
  void put(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_entries[name] = std::move(bytes);
  }
  int calls() const { return m_calls.load(); }
  int callsFor(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto found = m_callsByName.find(name);
    return found == m_callsByName.end() ? 0 : found->second;
  }
  resources::ResourceLookup lookup() {
    return [this](const char* name, int& size) -> const char* {
      ++m_calls;
      std::lock_guard<std::mutex> guard(m_mutex);
      ++m_callsByName[name];
      auto found = m_entries.find(name);
      if (found == m_entries.end()) {
        size = 0;
        return nullptr;
      }
      size = static_cast<int>(found->second.size());
      return found->second.data();
    };
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_entries;
  std::map<std::string, int> m_callsByName;
  std::atomic<int> m_calls{0};
};

// The bytes of a PNG of one colour.
inline std::string solidPng(juce::Colour colour, int width = 16, int height = 16) {
  juce::Image image(juce::Image::ARGB, width, height, false);
  image.clear(image.getBounds(), colour);
  juce::MemoryOutputStream out;
  juce::PNGImageFormat().writeImageToStream(image, out);
  return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

inline std::string fileBytes(const char* path) {
  juce::MemoryBlock block;
  if (!juce::File(path).loadFileAsData(block) || block.getSize() == 0) return {};
  return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The component as it draws itself, at scale 1, without a display.
inline juce::Image snapshot(juce::Component& c) { return c.createComponentSnapshot(c.getLocalBounds(), true, 1.0f); }

// Whether two colours agree within tolerance in each of the four channels.
inline ::testing::AssertionResult near(juce::Colour actual, juce::Colour expected, int tolerance = 2) {
  auto diff = [](juce::uint8 a, juce::uint8 b) { return std::abs(static_cast<int>(a) - static_cast<int>(b)); };
  if (diff(actual.getAlpha(), expected.getAlpha()) <= tolerance &&
      diff(actual.getRed(), expected.getRed()) <= tolerance &&
      diff(actual.getGreen(), expected.getGreen()) <= tolerance &&
      diff(actual.getBlue(), expected.getBlue()) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "colour " << actual.toDisplayString(true) << " is not "
                                       << expected.toDisplayString(true);
}

// The framework, the assertion check and a resource table with the font and a white trash can.
class ViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    juce::Logger::setCurrentLogger(&log);
    table.put("ModeratRegular_ttf", fileBytes(kDejaVuSans));
    table.put("trashcan_png", solidPng(juce::Colours::white));
    resources::setResourceLookup(table.lookup());
  }
  void TearDown() override {
    resources::setResourceLookup({});
    juce::Logger::setCurrentLogger(nullptr);
    EXPECT_EQ(log.assertions(), juce::String()) << "the framework reported an assertion";
  }

  // Posts nothing itself: runs what the message queue holds (asynchronous updates) for a while.
  void runMessages(int milliseconds = 50) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }
  // Runs the message queue until condition holds (the kit's polling bound); whether it held.
  template <typename Condition>
  bool runMessagesUntil(Condition&& condition) {
    return testsupport::eventually([&] {
      runMessages(5);
      return static_cast<bool>(condition());
    });
  }

  juce::ScopedJuceInitialiser_GUI gui;
  FrameworkLog log;
  ResourceTable table;
};

// A view test that needs a display (run under xvfb-run): skipped without one; mouse input goes
// through the component's window, as the window system would deliver it.
class XvfbViewTest : public ViewTest {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    ViewTest::SetUp();
  }
  static void sendMouse(juce::Component& onDesktop, juce::Point<float> position, juce::ModifierKeys mods) {
    auto* peer = onDesktop.getPeer();
    ASSERT_NE(peer, nullptr);
    peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, position, mods,
                           juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                           juce::Time::currentTimeMillis());
  }
};

// A mouse event from the desktop's main mouse source, as the framework would deliver it.
inline juce::MouseEvent mouseAt(juce::Component& c, juce::Point<float> position, juce::ModifierKeys mods,
                                int clicks = 1, bool dragged = false) {
  auto source = juce::Desktop::getInstance().getMainMouseSource();
  const auto now = juce::Time::getCurrentTime();
  return juce::MouseEvent(source, position, mods, juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c,
                          &c, now, position, now, clicks, dragged);
}

}  // namespace viewtest
