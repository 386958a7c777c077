#pragma once
// A real processor with its model (in the processor tests' private network and home) and the real
// editor made as the program makes it, with its presenters.

#include <gtest/gtest.h>

#include <memory>

#include "ProcessorTestSupport.h"
#include "app/model/PluginData.h"
#include "app/shell/BurgerMenu.h"
#include "app/shell/editor/PluginEditor.h"
#include "app/shell/presenters/Presenters.h"

class EditorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!processortest::ensureEnvironment(why)) GTEST_SKIP() << why;
    editor::registerEditor();
    processor = processortest::makePlainProcessor();
    ASSERT_NE(processor, nullptr);
    model = processor->getModel();
  }

  void TearDown() override {
    closeEditor();
    model.reset();
    processor.reset();
    processortest::pump(20);
  }

  // As a host does: the processor forgets the editor before it goes.
  void closeEditor() {
    if (editorPtr && processor) processor->editorBeingDeleted(editorPtr.get());
    editorPtr.reset();
  }

  PluginEditor& makeEditor() {
    closeEditor();
    editorPtr.reset(processor->createEditorIfNeeded());
    auto* made = dynamic_cast<PluginEditor*>(editorPtr.get());
    EXPECT_NE(made, nullptr);
    // The presenters receive the editor asynchronously; a loaded machine may not get there in any
    // fixed time, so it is handed over now, and the start-up session restore is let finish.
    if (made != nullptr && made->presenters) made->presenters->handleUpdateNowIfNeeded();
    processortest::pumpUntil([this] { return !model || !model->isRestoringCloudSession(); }, 10000);
    processortest::pump(30);
    return *made;
  }

  template <typename T>
  T* presenter() {
    auto* made = dynamic_cast<PluginEditor*>(editorPtr.get());
    if (made == nullptr || !made->presenters) return nullptr;
    for (auto& p : made->presenters->presenterList)
      if (auto* found = dynamic_cast<T*>(p.get())) return found;
    return nullptr;
  }

  std::unique_ptr<PluginProcessor> processor;
  std::shared_ptr<plugindata::PluginData> model;
  std::unique_ptr<juce::AudioProcessorEditor> editorPtr;
};
