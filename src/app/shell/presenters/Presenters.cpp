/*
 * Builds the plugin's editor and ties it to the model through presenters held by one
 * PluginPresenter. createEditor makes both and requests an asynchronous update; when the message
 * loop delivers it, the processor's active editor is handed to each presenter so that it can
 * attach its listeners. The presenters share ownership of the model but hold the editor and
 * processor as plain pointers.
 */
#include "app/shell/presenters/Presenters.h"

#include "app/processor/PluginProcessor.h"
#include "app/shell/editor/PluginEditor.h"
#include "app/views/PluginCustomLookAndFeel.h"
#include "log/log.h"

PluginPresenter::PluginPresenter(std::shared_ptr<plugindata::PluginData> pluginData, PluginProcessor* processor)
    : pluginData(std::move(pluginData)), processor(processor) {}

// Releases the presenters last to first, the reverse of the order in which createEditor added
// them.
PluginPresenter::~PluginPresenter() {
  while (!presenterList.empty()) presenterList.pop_back();
  pluginData.reset();
  cancelPendingUpdate();
}

// Does nothing when the processor has no active editor by now, or one of another type.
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

// Reaches into the editor, so its volume view must still exist when this runs.
VolumeControllerPresenter::~VolumeControllerPresenter() {
  if (editor != nullptr) editor->processView.volumeView.removeListener(this);
}

// ---------------------------------------------------------------------------------------------
namespace editor {

juce::AudioProcessorEditor* createEditor(PluginProcessor& processor) {
  ZLOG_DEBUG("%s", "");
  // JUCE does not take ownership of the default look and feel; it stays the processor's.
  juce::LookAndFeel::setDefaultLookAndFeel(&processor.getLookAndFeel());
  auto* pluginEditor = new PluginEditor(processor);
  auto model = processor.getModel();
  auto presenters = std::make_shared<PluginPresenter>(model, &processor);
  // Without a model the list stays empty, and the update below reaches no presenter.
  if (model) {
    presenters->presenterList.push_back(std::make_shared<VolumeControllerPresenter>(model, &processor, pluginEditor));
    presenters->presenterList.push_back(std::make_shared<SlotListPresenter>(model, &processor, pluginEditor));
    presenters->presenterList.push_back(std::make_shared<ServerPresenter>(model, &processor, pluginEditor));
    presenters->presenterList.push_back(std::make_shared<ProcessPresenter>(model, &processor, pluginEditor));
  }
  // Deferred because a direct call here would not find this editor through getActiveEditor.
  presenters->triggerAsyncUpdate();
  pluginEditor->setPresenters(presenters);
  // The processor does not know the editor yet (the host sets it once this returns).
  pluginEditor->resized();
  showSignInError(processor, pluginEditor);
  return pluginEditor;
}

}  // namespace editor
