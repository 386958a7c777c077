#include "presenters/Presenters.h"

#include "app/processor/PluginProcessor.h"
#include "editor/PluginEditor.h"

PluginPresenter::PluginPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor)
    : pluginData(std::move(pluginData)), processor(processor) {}

PluginPresenter::~PluginPresenter() {
  while (!presenterList.empty()) presenterList.pop_back();
  pluginData.reset();
  cancelPendingUpdate();
}

void PluginPresenter::handleAsyncUpdate() {
  if (processor == nullptr) return;
  auto* editor = dynamic_cast<PluginEditor*>(processor->getActiveEditor());
  if (editor == nullptr) return;
  for (auto& presenter : presenterList) presenter->handleNewEditor(editor);
}

ProcessPresenter::ProcessPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor,
                                   PluginEditor* editor)
    : pluginData(std::move(pluginData)), processor(processor), editor(editor) {}

VolumeControllerPresenter::VolumeControllerPresenter(std::shared_ptr<plugindata::PluginData> pluginData,
                                                     PluginProcessor* processor, PluginEditor* editor)
    : pluginData(std::move(pluginData)), processor(processor), editor(editor) {
  if (editor != nullptr) editor->processView.volumeView.addListener(this);
}

void VolumeControllerPresenter::handleNewEditor(PluginEditor*) {
  // The stored editor: the view ignores a listener it already has.
  if (editor != nullptr) editor->processView.volumeView.addListener(this);
}

VolumeControllerPresenter::~VolumeControllerPresenter() {
  if (editor != nullptr) editor->processView.volumeView.removeListener(this);
}
