// zhp-endpoint-host: the application's endpoint device without the application. It serves the
// device's gRPC service on 127.0.0.1, keeps its filter slots in a store folder, and drives the
// device's audio callback from a simulated audio thread: at real-time pace (the default), or with
// --fast only while a file is processed, as fast as the device can go.
//
//   zhp-endpoint-host --device FILE --store DIR [--settings FILE] [--port N] [--rate HZ]
//                     [--block N] [--fast] [--log LEVEL] [--filter-public-key FILE]
//                     [--upload-idle-ms N] [--upload-limit-ms N] [--stream-idle-ms N]
//                     [--keepalive-ms N]
//
// --filter-public-key FILE (PEM) verifies signed filters with that key instead of the built-in
// one, so that a client can sign its own test envelopes.
// --upload-idle-ms, --upload-limit-ms and --stream-idle-ms shorten the service's bounds of held
// calls (a filter data upload's idle time and time limit, a stream's idle time) for tests.
// --keepalive-ms shortens the server's keepalive, its ping interval and its wait for the answer
// alike, so that a test sees a peer that stopped answering dropped within seconds.
// --log LEVEL (default WARNING) sends the device's log records at that level and above to stderr.
// --device is the device description (JSON), --settings the device's settings (JSON, keys such as
// "filterType", "teltra", "routeAllToStereo", "enableStreaming", "inputEQ"). Port 0 (the default)
// takes any free port. Once it serves, the host prints
//   port <n>
//   ready rate <hz> block <frames> inputs <i> outputs <o> channels <c>
// and then reads commands from stdin, one per line, answering each with one line, "done ..." or
// "error <text>":
//   process IN OUT        feeds IN (raw little-endian float32, <c> interleaved channels) through
//                         the audio callback, block by block, and writes what comes out to OUT
//                         in the same layout; answers "done <frames>"
//   play IN OUT           as process, but first answers "playing" once the audio callback has
//                         begun the file, so that a client can start what it wants heard in it
//   prepare RATE BLOCK    prepares audio again for another format (while the audio thread runs)
//   settle                waits until the model's listeners have carried every change to the DSP
//   status                answers "done runtime <0|1> harth <topology> teltra <topology>"
//   xruns                 answers "done <n>": the real-time audio thread's callbacks that began
//                         more than a block late (a loaded machine), since the start
//   stream IN             opens a streamed playback of IN (<o> interleaved channels, whole host
//                         blocks) through the device's local playback service, beside the commands
//                         that follow, and sends its first block once the next file has begun in
//                         the audio callback (so that the stream is heard in that file, however
//                         long the file took to reach the host); answers "started" (needs
//                         "enableStreaming")
//   stream-wait           waits until the stream has been sent and stopped (sent at once when no
//                         file began since "stream")
//   quit                  (or end of input) stops the host
// SIGINT and SIGTERM stop it as "quit" does, once the command in progress has answered: the gRPC
// server drains (calls still running are cancelled after 2 s) and the host exits 0.
// Between files the real-time audio thread plays silence, as an idle audio device does.

#include <grpcpp/grpcpp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostModel.h"
#include "core/DescriptorLimit.h"
#include "core/Properties.h"
#include "description/ServerInfo.h"
#include "endpoint/device/EndpointDeviceImpl.h"
#include "endpoint/store/FilterManager.h"
#include "endpoint/backend/backend_jobs.h"
#include "log/log.h"
#include "server/GrpcServer.h"
#include "support/PeerProgram.h"

namespace {

namespace ep = zio::endpoint;

constexpr int kMaxBlock = 8192;

struct Options {
  std::string device;
  std::string store;
  std::string settings;
  int port = 0;
  int rate = 48000;
  int block = 256;
  bool fast = false;
  std::string log = "WARNING";
  std::string filterPublicKey;
  // Bounds of held calls, shortened for tests (0: the service's own).
  int uploadIdleMs = 0;
  int uploadLimitMs = 0;
  int streamIdleMs = 0;
  int keepaliveMs = 0;
};

// Log records to stderr, one line each.
class StderrLog : public zolva::log::Logger {
 public:
  void log(const zolva::log::LogEvent& event) override {
    const std::string line = event.toString("%H:%M:%S.%Q %L %f: %s") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

const char* const kUsage =
    "usage: zhp-endpoint-host --device FILE --store DIR [--settings FILE] [--port N] [--rate HZ]"
    " [--block N] [--fast] [--log LEVEL] [--filter-public-key FILE] [--upload-idle-ms N]"
    " [--upload-limit-ms N] [--stream-idle-ms N] [--keepalive-ms N]\n";

[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "zhp-endpoint-host: " << problem << "\n" << kUsage;
  std::exit(2);
}

int number(const std::string& text, const std::string& name, long low, long high) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high) usage("bad " + name + ": " + text);
  return static_cast<int>(value);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fast") {
      o.fast = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    static const char* const kValued[] = {
        "--device",         "--store",       "--log",   "--settings",       "--filter-public-key",
        "--port",           "--rate",        "--block", "--upload-idle-ms", "--upload-limit-ms",
        "--stream-idle-ms", "--keepalive-ms"};
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued)) usage("unknown option " + a);
    if (i + 1 >= argc) usage("missing value of " + a);
    const std::string v = argv[++i];
    if (a == "--device") {
      o.device = v;
    } else if (a == "--store") {
      o.store = v;
    } else if (a == "--log") {
      o.log = v;
    } else if (a == "--settings") {
      o.settings = v;
    } else if (a == "--filter-public-key") {
      o.filterPublicKey = v;
    } else if (a == "--port") {
      o.port = number(v, "port", 0, 65535);
    } else if (a == "--rate") {
      o.rate = number(v, "rate", 8000, 768000);
    } else if (a == "--block") {
      o.block = number(v, "block", 1, kMaxBlock);
    } else if (a == "--upload-idle-ms") {
      o.uploadIdleMs = number(v, "upload idle time", 1, 3600000);
    } else if (a == "--upload-limit-ms") {
      o.uploadLimitMs = number(v, "upload time limit", 1, 3600000);
    } else if (a == "--stream-idle-ms") {
      o.streamIdleMs = number(v, "stream idle time", 1, 3600000);
    } else if (a == "--keepalive-ms") {
      o.keepaliveMs = number(v, "keepalive time", 100, 3600000);
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.device.empty() || o.store.empty()) usage("--device and --store are required");
  return o;
}

std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() % sizeof(float) != 0) throw std::runtime_error(path + " is not a whole number of floats");
  std::vector<float> samples(bytes.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

void writeFloats(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file on its way through the audio callback; the audio thread owns it from hand-over to done.
struct FileJob {
  const std::vector<float>* in = nullptr;
  std::vector<float>* out = nullptr;
  size_t frames = 0;
  size_t position = 0;
  std::atomic<bool> started{false};  // the audio thread has taken its first block
  std::atomic<bool> done{false};
};

// The simulated audio device: a host buffer of `channels` channels run through processBlock.
class AudioDriver {
 public:
  AudioDriver(EndpointDeviceImpl& device, int channels, int rate, int block, bool realTime)
      : m_device(device),
        m_channels(channels),
        m_rate(rate),
        m_block(block),
        m_realTime(realTime),
        m_data(size_t(channels), std::vector<float>(kMaxBlock)) {
    for (auto& c : m_data) m_ptrs.push_back(c.data());
    if (m_realTime) m_thread = std::thread([this] { run(); });
  }
  ~AudioDriver() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
  }

  int xrunCount() const { return m_xruns.load(); }

  void setFormat(int rate, int block) {
    m_rate.store(rate);
    m_block.store(block);
  }

  // Runs the file through the callback: on the audio thread at its pace, or here at once.
  // `onStarted` runs on this thread once the callback has begun the file.
  void process(FileJob& job, const std::function<void()>& onStarted = {}) {
    if (!m_realTime) {
      if (onStarted) onStarted();
      while (!job.done.load()) step(&job);
      return;
    }
    m_job.store(&job);
    bool told = !onStarted;
    // The audio thread lets go of the job (clears m_job) only after its last touch of it.
    while (m_job.load() != nullptr) {
      if (!told && job.started.load()) {
        onStarted();
        told = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!told) onStarted();
  }

 private:
  void run() {
    // A device's callback thread runs at real-time priority, as an audio server's does, so that a
    // parallel build does not make its callbacks late; below the priority the servers give their own
    // audio threads. Where the machine refuses it, the thread plays as it is and says so once.
    sched_param param{};
    param.sched_priority = 20;
    if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param))
      std::cerr << "zhp-endpoint-host: the audio thread runs without real-time priority (" << std::strerror(error)
                << "): a busy machine can make its callbacks late" << std::endl;
    auto next = std::chrono::steady_clock::now();
    while (!m_stop.load()) {
      FileJob* job = m_job.load();
      step(job);
      if (job && job->done.load()) m_job.store(nullptr);
      next += std::chrono::microseconds(int64_t(m_block.load()) * 1000000 / m_rate.load());
      const auto now = std::chrono::steady_clock::now();
      // A callback that begins more than a block after its time is this device's xrun.
      if (next + std::chrono::microseconds(int64_t(m_block.load()) * 1000000 / m_rate.load()) < now) ++m_xruns;
      // A host that fell behind (a loaded machine) goes on from now instead of racing to catch up.
      if (next < now - std::chrono::milliseconds(50)) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  // One callback: the next block of the job (or silence) in, the device's output back into the job.
  void step(FileJob* job) {
    const int block = m_block.load();
    int n = block;
    audio::Block buffer;
    buffer.channels = m_ptrs.data();
    buffer.numChannels = m_channels;
    if (job && !job->done.load()) {
      n = int(std::min<size_t>(size_t(block), job->frames - job->position));
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < m_channels; ++c)
          m_data[size_t(c)][size_t(i)] = (*job->in)[(job->position + size_t(i)) * size_t(m_channels) + size_t(c)];
      }
      buffer.isClear = false;
    } else {
      job = nullptr;
      for (auto& c : m_data) std::fill(c.begin(), c.begin() + n, 0.0f);
      buffer.isClear = true;
    }
    buffer.numSamples = n;
    m_device.processBlock(buffer);
    if (!job) return;
    for (int i = 0; i < n; ++i) {
      for (int c = 0; c < m_channels; ++c)
        (*job->out)[(job->position + size_t(i)) * size_t(m_channels) + size_t(c)] = m_data[size_t(c)][size_t(i)];
    }
    job->position += size_t(n);
    job->started.store(true);
    if (job->position >= job->frames) job->done.store(true);
  }

  EndpointDeviceImpl& m_device;
  const int m_channels;
  std::atomic<int> m_rate;
  std::atomic<int> m_block;
  const bool m_realTime;
  std::vector<std::vector<float>> m_data;
  std::vector<float*> m_ptrs;
  std::atomic<FileJob*> m_job{nullptr};
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_xruns{0};
  std::thread m_thread;
};

// Holds a stream's first block until a file has begun in the audio callback.
class StreamGate {
 public:
  void close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_opened.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_opened.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_opened;
  bool m_open = true;
};

// The application's steps when audio is (re)prepared: the runtime, then every model value. They
// run on the model's dispatcher, the host's message thread, so a preparation never overlaps a
// listener that loads a slot into the runtime.
void prepare(EndpointDeviceImpl& device, endpointhost::HostModel& model, AudioDriver& driver, int rate, int block) {
  std::promise<void> prepared;
  model.manager.enqueue(reinterpret_cast<unsigned long>(&driver), [&] {
    device.prepareInternal(rate, block, -1);
    driver.setFormat(rate, block);
    model.syncToDSP();
    prepared.set_value();
  });
  prepared.get_future().wait();
  model.manager.waitDispatcherDone();
}

int run(const Options& o, testsupport::StopSignals& signals) {
  auto description = properties::createReadOnlyFrom(o.device, true);
  auto serverInfo = std::make_shared<ServerInfo>(description);
  std::shared_ptr<properties::Props> settings =
      o.settings.empty() ? properties::createFromString("{}") : properties::createReadOnlyFrom(o.settings, true);
  const bool inputEQ = settings->get<bool>("inputEQ", false);
  const auto config = EndpointDeviceImpl::Config::fromSettings(*settings, inputEQ);

  const int slots = serverInfo->getDeviceInfo().num_filter_slots();
  auto store = std::make_shared<filter::FilterManager>(slots, o.store, false);
  std::string publicKey;
  if (!o.filterPublicKey.empty()) {
    std::ifstream key(o.filterPublicKey, std::ios::binary);
    if (!key) throw std::runtime_error("cannot read " + o.filterPublicKey);
    publicKey.assign(std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>());
    store->setPublicKeyForSignedFilters(publicKey);
  }
  endpointhost::HostModel model(inputEQ);
  auto device = std::make_shared<EndpointDeviceImpl>(settings, serverInfo, store, &model, config);
  model.bind(device.get());
  if (o.uploadIdleMs > 0) device->setFilterDataIdleTimeout(std::chrono::milliseconds(o.uploadIdleMs));
  if (o.uploadLimitMs > 0) device->setFilterDataTimeLimit(std::chrono::milliseconds(o.uploadLimitMs));
  if (o.streamIdleMs > 0) device->setStreamingIdleTimeout(std::chrono::milliseconds(o.streamIdleMs));
  // The device installs its slot-file hook on the store, which takes the key too.
  if (!publicKey.empty()) store->setPublicKeyForSignedFilters(publicKey);

  const int inputs = int(serverInfo->getInputInfos().size());
  const int outputs = int(serverInfo->getSpeakerInfos().size());
  const int channels = std::max(inputs, outputs);
  AudioDriver driver(*device, channels, o.rate, o.block, !o.fast);
  prepare(*device, model, driver, o.rate, o.block);

  // The application's server, acceptor and limits: held calls capped by the service must leave
  // threads for the short calls.
  static_assert(BaseRpcHandler::kMaxHeldCalls <= services::kMaxHeldServerCalls);
  const auto keepalive = o.keepaliveMs > 0 ? std::chrono::milliseconds(o.keepaliveMs) : services::kKeepaliveTime;
  const auto keepaliveTimeout =
      o.keepaliveMs > 0 ? std::chrono::milliseconds(o.keepaliveMs) : services::kKeepaliveTimeout;
  auto server = services::createServer({device}, o.port, true, keepalive, keepaliveTimeout);
  if (!server) {
    std::cerr << "zhp-endpoint-host: the gRPC server did not start on port " << o.port << "\n";
    return 1;
  }
  const int port = server->port();
  int rate = o.rate;
  int block = o.block;
  std::cout << "port " << port << std::endl;
  std::cout << "ready rate " << rate << " block " << block << " inputs " << inputs << " outputs " << outputs
            << " channels " << channels << std::endl;

  // A streamed playback runs beside the commands, as the service's playback job does.
  std::thread streamer;
  std::string streamError;
  StreamGate streamGate;
  std::string line;
  while (signals.readLine(line)) {
    std::istringstream command(line);
    std::string verb;
    command >> verb;
    if (verb.empty()) continue;
    if (verb == "quit") break;
    try {
      if (verb == "process" || verb == "play") {
        std::string inPath, outPath;
        if (!(command >> inPath >> outPath)) throw std::runtime_error("usage: " + verb + " IN OUT");
        const std::vector<float> in = readFloats(inPath);
        if (in.size() % size_t(channels) != 0)
          throw std::runtime_error(inPath + " does not hold whole frames of " + std::to_string(channels) + " channels");
        std::vector<float> out(in.size());
        FileJob job;
        job.in = &in;
        job.out = &out;
        job.frames = in.size() / size_t(channels);
        job.done.store(job.frames == 0);
        if (verb == "play") {
          driver.process(job, [&streamGate] {
            streamGate.open();
            std::cout << "playing" << std::endl;
          });
        } else {
          driver.process(job, [&streamGate] { streamGate.open(); });
        }
        writeFloats(outPath, out);
        std::cout << "done " << job.frames << std::endl;
      } else if (verb == "prepare") {
        std::string r, b;
        if (!(command >> r >> b)) throw std::runtime_error("usage: prepare RATE BLOCK");
        rate = number(r, "rate", 8000, 768000);
        block = number(b, "block", 1, kMaxBlock);
        prepare(*device, model, driver, rate, block);
        if (!device->hasRuntime()) throw std::runtime_error("no runtime for " + r + " Hz");
        std::cout << "done" << std::endl;
      } else if (verb == "status") {
        // Read on the message thread, which is the one that changes the runtime.
        std::promise<std::string> status;
        model.manager.enqueue(reinterpret_cast<unsigned long>(&status), [&] {
          std::ostringstream text;
          text << "runtime " << device->hasRuntime() << " harth " << device->dspConfig().harth_topology << " teltra "
               << device->dspConfig().teltra_topology;
          status.set_value(text.str());
        });
        std::cout << "done " << status.get_future().get() << std::endl;
      } else if (verb == "xruns") {
        std::cout << "done " << driver.xrunCount() << std::endl;
      } else if (verb == "settle") {
        model.manager.waitDispatcherDone();
        std::cout << "done" << std::endl;
      } else if (verb == "stream") {
        std::string inPath;
        if (!(command >> inPath)) throw std::runtime_error("usage: stream IN");
        if (streamer.joinable()) throw std::runtime_error("a stream is playing");
        auto in = std::make_shared<const std::vector<float>>(readFloats(inPath));
        if (in->empty() || in->size() % size_t(outputs * block) != 0)
          throw std::runtime_error(inPath + " does not hold whole blocks of " + std::to_string(outputs) + " channels");
        streamError.clear();
        streamGate.close();
        streamer = std::thread([&, in, rate, block] {
          std::vector<std::vector<float>> planar(static_cast<size_t>(outputs),
                                                 std::vector<float>(static_cast<size_t>(block)));
          size_t frame = 0;
          const size_t frames = in->size() / size_t(outputs);
          try {
            endpoint::runPlaybackJob(
                serverInfo->getPlaybackUrl(), {outputs, block, rate}, [&](std::vector<endpoint::PlaybackChannel>& out) {
                  if (frame >= frames) return false;
                  if (frame == 0) streamGate.wait();
                  out.clear();
                  for (int c = 0; c < outputs; ++c) {
                    for (int i = 0; i < block; ++i)
                      planar[size_t(c)][size_t(i)] = (*in)[(frame + size_t(i)) * size_t(outputs) + size_t(c)];
                    out.push_back({planar[size_t(c)].data(), planar[size_t(c)].size()});
                  }
                  frame += size_t(block);
                  return true;
                });
          } catch (const std::exception& e) {
            streamError = e.what();
          }
        });
        std::cout << "started" << std::endl;
      } else if (verb == "stream-wait") {
        if (!streamer.joinable()) throw std::runtime_error("no stream is playing");
        streamGate.open();
        streamer.join();
        if (!streamError.empty()) throw std::runtime_error(streamError);
        std::cout << "done" << std::endl;
      } else {
        throw std::runtime_error("unknown command " + verb);
      }
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << std::endl;
    }
  }

  streamGate.open();
  if (streamer.joinable()) streamer.join();
  server->drain(std::chrono::seconds(2));
  server->wait();
  server.reset();
  model.unbind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every one inherits the blocked signals.
  testsupport::StopSignals signals;
  const Options options = parse(argc, argv);
  StderrLog log;
  // Every connection of the service holds a descriptor.
  utils::raiseDescriptorLimit();
  try {
    zolva::log::setLogLevelFromString(options.log);
    return run(options, signals);
  } catch (const std::exception& e) {
    std::cerr << "zhp-endpoint-host: " << e.what() << "\n";
    return 1;
  }
}
