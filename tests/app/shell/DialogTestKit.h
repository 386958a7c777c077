#pragma once
// What the dialog suites share beyond the view kit: settings files under a private HOME and
// XDG_CONFIG_HOME, read back through a fresh settings object, and a layout model double.

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../views/ViewTestKit.h"
#include "app/base/Settings.h"
#include "app/shell/dialogs/LayoutModel.h"
#include "support/TestSupport.h"

namespace dialogtest {

// The settings files of one test, in a folder of its own.
class PrivateSettings {
 public:
  PrivateSettings() {
    ::setenv("HOME", m_home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_home.path() / ".config").c_str(), 1);
  }
  // A fresh object that reads what the file holds now.
  std::shared_ptr<settings::SettingsFile> read() const { return createPropertiesFile(); }
  void set(const juce::String& key, const juce::var& value) const {
    auto file = read();
    file->setValue(key, value);
    file->saveIfNeeded();
  }
  juce::File file() const { return read()->getFile(); }
  const testsupport::TempDir& home() const { return m_home; }

 private:
  testsupport::TempDir m_home{"zhp-dialogs"};
};

// The application seen by the layout dialogs: strings and order kept in memory, calls counted.
class FakeLayoutModel : public LayoutModel {
 public:
  juce::String layoutDocument() const override { return document; }
  void setLayoutDocument(const juce::String& text) override { document = text; }
  juce::String routing() const override { return routingText; }
  void setRouting(const juce::String& text) override { routingText = text; }
  juce::AudioChannelSet outputChannelSet() const override { return outputSet; }
  int channelIndexForType(const juce::AudioChannelSet& set, juce::AudioChannelSet::ChannelType type) const override {
    auto found = positions.find(type);
    return found != positions.end() ? found->second : set.getChannelIndexForType(type);
  }
  juce::var channelMapping() const override { return mapping; }
  void setChannelMapping(const juce::var& value) override { mapping = value; }
  void rebuildSpeakers() override { calls.push_back("rebuildSpeakers"); }
  void announceSpeakersChanged() override { calls.push_back("announceSpeakersChanged"); }
  void applyLayout() override { calls.push_back("applyLayout"); }
  juce::StringArray activeOutputNames() const override { return outputs; }

  juce::String document;
  juce::String routingText{"000102030405060708091011121314151617181920212223242526272829303132333435"};
  juce::AudioChannelSet outputSet = juce::AudioChannelSet::stereo();
  std::map<juce::AudioChannelSet::ChannelType, int> positions;
  juce::var mapping;
  juce::StringArray outputs{"out 1", "out 2", "out 3", "out 4", "out 5", "out 6"};
  std::vector<std::string> calls;
};

}  // namespace dialogtest
