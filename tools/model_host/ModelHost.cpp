// The application model on a windowless JUCE message loop, as the processor builds it: the
// device description of this machine, the application settings file, a stereo layout, and its
// log on stderr. Peer tests drive it from outside.
//
// stdout: "ready grpc <port> http <port> rest <port>" once the servers run, then one line per
// command. stdin, one command a line:
//   layout <key>     applies a layout of the channel table ("stereo", "create5point1", ...)
//   write-session    writes the held cloud session to the session file
//   settle           waits for the cloud restore and the listener jobs, then prints the state
//   quit             tears the model down and exits 0 (as SIGTERM and SIGINT do)

#include <signal.h>
#include <unistd.h>

#include <map>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <juce_events/juce_events.h>

#include "app/base/ChannelTables.h"
#include "app/base/MachineUuid.h"
#include "app/base/Settings.h"
#include "app/model/PluginData.h"
#include "core/DescriptorLimit.h"
#include "log/log.h"

namespace {

// Every record on stderr too, in the log file's line format.
class StderrSink : public zolva::log::Logger {
 public:
  void log(const zolva::log::LogEvent& event) override {
    const std::string line = event.toString("%F %T.%Q %L [%f] %s") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

std::mutex s_outMutex;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(s_outMutex);
  std::cout << line << std::endl;
}

// The description the processor announces.
zio::endpoint::DeviceInfo processorDeviceInfo() {
  const deviceidentity::DeviceDescription description;
  zio::endpoint::DeviceInfo info;
  info.set_manufacturer(description.manufacturer);
  info.set_name(description.name);
  info.set_model_name(description.modelName);
  info.set_unique_device_identifier(deviceidentity::getUuId().toStdString());
  info.set_num_speakers(description.numSpeakers);
  info.set_num_mics(description.numMics);
  info.set_num_filter_slots(description.numFilterSlots);
  return info;
}

const char* stateName(plugindata::SignInState state) {
  switch (state) {
    case plugindata::signedIn:
      return "signedIn";
    case plugindata::signInFailed:
      return "signInFailed";
    case plugindata::serverUnreachable:
      return "serverUnreachable";
    case plugindata::signedOut:
      return "signedOut";
  }
  return "unknown";
}

// The model lives on the message thread: it is built and torn down there. The helper threads that
// wait on it (the ready report, settle) borrow it and give it back; a stop waits for them without
// blocking the message thread (their waits need it), so the model is never destroyed under them nor
// on one of their threads, whenever the quit comes.
class Host {
 public:
  // Message thread.
  void start() {
    plugindata::PluginData::setWrapperTypeName("Standalone");
    auto model = std::make_shared<plugindata::PluginData>(processorDeviceInfo(), createPropertiesFile());
    model->updateSpeakers(juce::AudioChannelSet::stereo());
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_model = std::move(model);
    }
    m_reporter = std::thread([this] { reportReady(); });
  }

  // Message thread: tears the model down once no helper thread holds it, then ends the loop.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) return;
      m_stopping = true;
    }
    finishStop();
  }

  void command(const std::string& line) {
    if (line == "quit") {
      juce::MessageManager::callAsync([this] { stop(); });
    } else if (line.rfind("layout ", 0) == 0) {
      const std::string key = line.substr(7);
      juce::MessageManager::callAsync([this, key] {
        const auto set = plugindata::s_channelSetMap.find(key);
        if (!m_model || set == plugindata::s_channelSetMap.end()) {
          say("layout unknown " + key);
          return;
        }
        m_model->updateSpeakers(set->second);
        say("layout " + key + " " + m_model->serverInfo->getDeviceInfo().system_name());
      });
    } else if (line == "write-session") {
      juce::MessageManager::callAsync([this] {
        if (m_model) say(plugindata::writeSessionFile(m_model->cloudSession) ? "session written" : "session failed");
      });
    } else if (line == "settle") {
      settle();
    } else if (!line.empty()) {
      say("unknown " + line);
    }
  }

 private:
  // A helper thread's hold on the model: empty once the host stops.
  class Borrowed {
   public:
    explicit Borrowed(Host& host) : m_host(host) {
      std::lock_guard<std::mutex> lock(host.m_mutex);
      if (host.m_stopping || !host.m_model) return;
      m_model = host.m_model;
      ++host.m_borrowers;
    }
    ~Borrowed() {
      if (!m_model) return;
      m_model.reset();
      std::lock_guard<std::mutex> lock(m_host.m_mutex);
      --m_host.m_borrowers;
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    plugindata::PluginData* operator->() const { return m_model.get(); }
    explicit operator bool() const { return m_model != nullptr; }

   private:
    Host& m_host;
    std::shared_ptr<plugindata::PluginData> m_model;
  };

  bool stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
  }

  // Message thread.
  void finishStop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_borrowers > 0) {
        juce::Timer::callAfterDelay(5, [this] { finishStop(); });
        return;
      }
    }
    if (m_reporter.joinable()) m_reporter.join();
    std::shared_ptr<plugindata::PluginData> model;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      model = std::move(m_model);
    }
    model.reset();
    juce::MessageManager::getInstance()->stopDispatchLoop();
  }

  // Any thread but the message thread.
  void settle() {
    Borrowed model(*this);
    if (!model) return;
    while (model->isRestoringCloudSession()) {
      if (stopping()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    model->parameterManager.waitDispatcherDone();
    juce::MessageManager::callAsync([this] {
      if (!m_model || m_stopping) return;
      say(std::string("settled ") + stateName(m_model->signInState) + " " + m_model->accountLabel.toStdString());
    });
  }

  void reportReady() {
    Borrowed model(*this);
    if (!model) return;
    int grpc = 0, http = 0;
    if (model->deviceServer) {
      // The description server starts after the gRPC server, on the server's own job.
      for (int i = 0; i < 500 && (model->deviceServer->port() == 0 || model->deviceServer->http_port() == 0); ++i) {
        if (stopping()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      grpc = model->deviceServer->port();
      http = model->deviceServer->http_port();
    }
    say("ready grpc " + std::to_string(grpc) + " http " + std::to_string(http) + " rest " +
        std::to_string(model->restPort()));
  }

  std::mutex m_mutex;
  std::shared_ptr<plugindata::PluginData> m_model;  // set and reset on the message thread, under m_mutex
  bool m_stopping = false;                          // under m_mutex
  int m_borrowers = 0;                              // under m_mutex
  std::thread m_reporter;
};

}  // namespace

namespace {

const char* const kUsage =
    "usage: zhp-model-host          (no options; commands on stdin, one a line)\n"
    "  layout <key>     applies a layout of the channel table (\"stereo\", \"create5point1\", ...)\n"
    "  write-session    writes the held cloud session to the session file\n"
    "  settle           waits for the cloud restore and the listener jobs, then prints the state\n"
    "  quit             tears the model down and exits 0 (as SIGTERM and SIGINT do)\n";

}  // namespace

int main(int argc, char** argv) {
  // Nothing starts (no server binds, nothing announces) before the command line is known to be good.
  if (argc > 1) {
    const std::string arg = argv[1];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "zhp-model-host: unknown option %s\n%s", arg.c_str(), kUsage);
    return 2;
  }
  // Every connection of the services holds a descriptor.
  utils::raiseDescriptorLimit();
  // The signals are taken by a thread of their own (sigwait), never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  StderrSink stderrSink;

  juce::ScopedJuceInitialiser_GUI juce;
  Host host;
  juce::MessageManager::callAsync([&host] { host.start(); });

  std::thread([signals, &host]() mutable {
    int signal = 0;
    sigwait(&signals, &signal);
    juce::MessageManager::callAsync([&host] { host.stop(); });
  }).detach();
  std::thread([&host] {
    std::string line;
    while (std::getline(std::cin, line)) host.command(line);
  }).detach();

  juce::MessageManager::getInstance()->runDispatchLoop();
  std::fflush(stdout);
  // Threads still waiting on stdin or for a signal end with the process.
  std::_Exit(0);
}
