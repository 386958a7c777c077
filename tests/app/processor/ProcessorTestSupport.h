#pragma once
// What every processor test needs: a private home and configuration folder, a private ring, a
// network namespace of its own (the model announces itself on every interface), the test thread
// as JUCE's message thread, and processors made as the program makes them.

#include <memory>
#include <string>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "app/processor/PluginProcessor.h"

namespace processortest {

// Sets the environment up once per process (before the first processor); false, with the reason,
// when the network namespace cannot be made: the caller skips.
bool ensureEnvironment(std::string& why);

// The configuration folder ($XDG_CONFIG_HOME of the tests).
std::string configFolder();

// Writes one key of the application settings file (read by the next processor made).
void writeSetting(const juce::String& key, const juce::var& value);
// Removes the application settings file.
void clearSettings();

// Runs the message loop for about `ms` milliseconds: the model's listener jobs run here.
void pump(int ms = 30);
// Runs the message loop until `done` is true or `ms` milliseconds passed; the last value of done.
bool pumpUntil(const std::function<bool()>& done, int ms = 5000);

// A processor as the program's holder makes it: the stand-alone wrapper type, made by
// createPluginFilter (a VADProcessor), its input bus removed.
std::unique_ptr<PluginProcessor> makeStandaloneProcessor();
// A plain PluginProcessor (no virtual device), also with the stand-alone wrapper type.
std::unique_ptr<PluginProcessor> makePlainProcessor();

// Negotiates `outputs` output channels as JUCE's audio player does and prepares the processor.
void prepare(PluginProcessor& processor, int outputs, double rate = 48000.0, int block = 512);

// The host value of a parameter (plain units).
float hostValue(PluginProcessor& processor, const juce::String& id);
// Sets a host parameter as the editor would (plain units).
void setHost(PluginProcessor& processor, const juce::String& id, float value);

}  // namespace processortest
