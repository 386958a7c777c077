/*
 * Gives processor tests a process of their own to run in and the helpers to drive a processor
 * there. ensureEnvironment comes first: its first call makes the home folder, points the
 * environment variables at it, enters a new network namespace and starts JUCE, and later calls
 * return the same result. Processors are then made, prepared and pumped on that same thread. A
 * setting has to be written before the processor that should read it is made.
 */
#include "ProcessorTestSupport.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app/base/Settings.h"

namespace processortest {

namespace {

struct Environment {
  bool ok = false;
  std::string why;
  std::string home;
};

// A new network namespace starts with its loopback interface down. The current flags are read
// first and IFF_UP is added to them, so the other flags survive the write.
bool bringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq request{};
  // The struct starts zeroed and the last byte is never written, so the name stays terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// What the environment made for this test program, removed when it exits: the home folder and the
// ring (2 MiB of the machine's shared memory each).
std::string g_madeHome;
std::string g_madeRing;
// The framework, set up once and left to the process exit (held here, so that the leak check of the
// sanitizer builds sees it reachable; volatile, so that the store that is never read stays).
juce::ScopedJuceInitialiser_GUI* volatile g_framework = nullptr;

// An empty name means that nothing was made. The error_code overload keeps a failed removal from
// throwing during exit.
void removeMade() {
  if (!g_madeRing.empty()) ::shm_unlink(g_madeRing.c_str());
  std::error_code ec;
  if (!g_madeHome.empty()) std::filesystem::remove_all(g_madeHome, ec);
}

// The static is filled once, by the first caller. A failure is kept too: ok stays false for the
// rest of the process, with the reason in why.
Environment& environment() {
  static Environment env = [] {
    Environment e;
    char pattern[] = "/tmp/zhp-processor-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      e.why = "mkdtemp failed";
      return e;
    }
    e.home = pattern;
    ::setenv("HOME", e.home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (e.home + "/.config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", e.home.c_str(), 1);
    // The process id keeps test programs running side by side from sharing a ring.
    const std::string ring = "/zhp-processor-test-" + std::to_string(::getpid());
    ::setenv("ZHP_VAD_SHM_NAME", ring.c_str(), 1);
    // Recorded before the namespace step, so the folder is removed even when that step fails.
    g_madeHome = e.home;
    g_madeRing = ring;
    std::atexit(removeMade);
    // No audio server for these tests: the audio system stand-in finds none.
    ::setenv("PIPEWIRE_REMOTE", (e.home + "/no-pipewire").c_str(), 1);
    // unshare moves only the calling thread, and threads started later inherit the namespace. It
    // therefore has to come before JUCE is started.
    if (::unshare(CLONE_NEWNET) != 0) {
      e.why = std::string("cannot make a private network namespace: ") + std::strerror(errno);
      return e;
    }
    bringLoopbackUp();
    g_framework = new juce::ScopedJuceInitialiser_GUI();
    e.ok = true;
    return e;
  }();
  return env;
}

// Takes ownership of the processor. One of another type is deleted and null is returned.
std::unique_ptr<PluginProcessor> adopt(juce::AudioProcessor* made) {
  auto* processor = dynamic_cast<PluginProcessor*>(made);
  if (processor == nullptr) {
    delete made;
    return nullptr;
  }
  std::unique_ptr<PluginProcessor> result(processor);
  if (result->getBusCount(true) > 0 && result->canRemoveBus(true)) result->removeBus(true);
  result->disableNonMainBuses();
  // Starting values only; prepare() sets the real rate and block size.
  result->setRateAndBufferSizeDetails(44100, 512);
  return result;
}

}  // namespace

bool ensureEnvironment(std::string& why) {
  const auto& env = environment();
  why = env.why;
  return env.ok;
}

std::string configFolder() { return environment().home + "/.config"; }

void writeSetting(const juce::String& key, const juce::var& value) {
  auto file = createPropertiesFile();
  file->setValue(key, value);
  file->saveIfNeeded();
}

void clearSettings() { createPropertiesFile()->getFile().deleteFile(); }

void pump(int ms) { juce::MessageManager::getInstance()->runDispatchLoopUntil(ms); }

// The condition is tested before the first wait and once more after the deadline, so a result that
// arrives in the last 10 ms step still counts.
bool pumpUntil(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    pump(10);
  }
  return true;
}

std::unique_ptr<PluginProcessor> makeStandaloneProcessor() {
  // The base class constructor picks this type up, so it is set just before the processor is made
  // and put back afterwards, or it would leak into the next one.
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
  auto processor = adopt(createPluginFilter());
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
  return processor;
}

std::unique_ptr<PluginProcessor> makePlainProcessor() {
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
  auto processor = adopt(new PluginProcessor());
  juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
  return processor;
}

void prepare(PluginProcessor& processor, int outputs, double rate, int block) {
  juce::AudioProcessor::BusesLayout layout;
  layout.outputBuses.add(juce::AudioChannelSet::canonicalChannelSet(outputs));
  processor.checkBusesLayoutSupported(layout);
  processor.setPlayConfigDetails(0, outputs, rate, block);
  processor.prepareToPlay(rate, block);
  pump(30);
}

// The id must name an existing parameter, here and in setHost; the pointer is used unchecked.
float hostValue(PluginProcessor& processor, const juce::String& id) {
  return processor.getParameterState().getRawParameterValue(id)->load();
}

void setHost(PluginProcessor& processor, const juce::String& id, float value) {
  auto* parameter = processor.getParameterState().getParameter(id);
  // The host side works in 0 to 1: on a linear range from -60 to 0, a value of -30 is passed as
  // 0.5.
  parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

}  // namespace processortest
