// The runtime as the endpoint device runs it (device_fixture.h): its default configuration and
// settings, host blocks through the reframer, real filters.
//
// Counters: "rtf" CPU time per second of audio over all callbacks (1.0 = one whole core); "p99",
// "p999" and "worst" the 99th and 99.9th percentiles and the longest callback's CPU time as a
// fraction of the host period (1.0 = the callback took its whole period: a dropout on a real
// device); "over" the number of callbacks above their period. "switch_ms" the time from a
// slot-switch request (the loader opened as the endpoint opens it) to the end of the cross-fade,
// with the audio paced in real time on its own thread; "load_ms" the part of it spent loading.
// "faults" the page faults (minor and major) taken inside the timed callbacks. Of the callbacks above
// their period: "over_csw" those during which the thread was switched out involuntarily (or moved to
// another processor), "over_steal" of the others those during which the hypervisor's steal time
// on the thread's processor grew (seen only where it crossed one of the kernel's 10 ms ticks),
// "over_off" of the rest those whose wall time exceeded their CPU time by a tenth of the period;
// what is left ("over" less these) shows no sign of the machine. zhdsp_callback_work counts each
// callback's work in instructions, which no machine changes, and BM_FixedWork times a fixed work
// of a callback's size beside it: the spread the machine alone gives to the same work each time.
//
// The callbacks run as the audio server runs its data threads: SCHED_FIFO at the server's priority.
// "rt" is 1 where that was granted, and the label says which scheduling the callbacks had; where
// it is refused (no CAP_SYS_NICE, no RLIMIT_RTPRIO) the run goes on under ordinary scheduling and
// the label names the refusal. ZHP_BENCH_RT=0 measures under ordinary scheduling on purpose.
// BM_DeviceCallbacks runs its callbacks back to back, so the kernel's real-time bandwidth limit
// may hold the thread off for a few milliseconds a second; that is wall time, not the CPU time
// measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "device_fixture.h"

namespace {

using device_fixture::Device;
using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: a callback's own cost, without the time a loaded machine gives
// to other processes meanwhile.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The priority the audio server gives its data threads (and so the thread that calls the
// processor) where it may set it itself; a desktop's real-time broker may hold it lower. Above
// every ordinary process and build, below the kernel's migration and watchdog threads.
constexpr int kAudioPriority = 88;

// The calling thread at the audio thread's scheduling for the object's life, where permitted.
// The program itself neither raises its threads nor locks its memory (the audio server does the
// former for the thread that calls it), so neither does this.
class AudioScheduling {
 public:
  AudioScheduling() {
    pthread_getschedparam(pthread_self(), &m_policy, &m_param);
    const char* wanted = std::getenv("ZHP_BENCH_RT");
    if (wanted != nullptr && std::strcmp(wanted, "0") == 0) {
      m_label = "ordinary scheduling (ZHP_BENCH_RT=0)";
      return;
    }
    sched_param fifo{};
    fifo.sched_priority = kAudioPriority;
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
    m_granted = error == 0;
    m_label = m_granted ? "SCHED_FIFO " + std::to_string(kAudioPriority)
                        : std::string("ordinary scheduling: SCHED_FIFO refused (") + std::strerror(error) + ")";
  }
  ~AudioScheduling() {
    if (m_granted) pthread_setschedparam(pthread_self(), m_policy, &m_param);
  }
  AudioScheduling(const AudioScheduling&) = delete;
  AudioScheduling& operator=(const AudioScheduling&) = delete;

  bool granted() const { return m_granted; }
  const std::string& label() const { return m_label; }

 private:
  int m_policy = SCHED_OTHER;
  sched_param m_param{};
  bool m_granted = false;
  std::string m_label;
};

void reportScheduling(benchmark::State& state, bool granted, const std::string& label) {
  state.counters["rt"] = granted ? 1 : 0;
  state.SetLabel(label);
}

// Page faults the calling thread has taken so far, and the times it was switched out involuntarily.
struct ThreadEvents {
  long faults = 0, involuntarySwitches = 0;
};
ThreadEvents threadEvents() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return {usage.ru_minflt + usage.ru_majflt, usage.ru_nivcsw};
}

double wallSeconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The time the hypervisor took from one processor of this machine so far (its steal time in
// /proc/stat, in the kernel's 10 ms ticks: a short theft shows only when it crosses a tick, so
// this finds some of them, never one that did not happen). Read outside the timed span.
class StealTime {
 public:
  StealTime() : m_fd(open("/proc/stat", O_RDONLY | O_CLOEXEC)) {}
  ~StealTime() {
    if (m_fd >= 0) close(m_fd);
  }
  StealTime(const StealTime&) = delete;
  StealTime& operator=(const StealTime&) = delete;

  // -1 where it cannot be read.
  long long of(int cpu) {
    if (m_fd < 0 || cpu < 0) return -1;
    const ssize_t n = pread(m_fd, m_text, sizeof m_text - 1, 0);
    if (n <= 0) return -1;
    m_text[n] = '\0';
    char name[32];
    std::snprintf(name, sizeof name, "\ncpu%d ", cpu);
    const char* line = std::strstr(m_text, name);
    if (line == nullptr) return -1;
    // user nice system idle iowait irq softirq steal
    unsigned long long fields[8] = {};
    if (std::sscanf(line + std::strlen(name), "%llu %llu %llu %llu %llu %llu %llu %llu", &fields[0], &fields[1],
                    &fields[2], &fields[3], &fields[4], &fields[5], &fields[6], &fields[7]) != 8) {
      return -1;
    }
    return static_cast<long long>(fields[7]);
  }

 private:
  int m_fd;
  char m_text[65536];
};

struct Loads {
  std::vector<double> seconds;
  void add(double s) { seconds.push_back(s); }
  void report(benchmark::State& state, double period) {
    if (seconds.empty()) return;
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double s : sorted) sum += s;
    state.counters["rtf"] = sum / (period * static_cast<double>(sorted.size()));
    state.counters["p99"] = sorted[sorted.size() * 99 / 100] / period;
    state.counters["p999"] = sorted[sorted.size() * 999 / 1000] / period;
    state.counters["worst"] = sorted.back() / period;
    state.counters["over"] = static_cast<double>(sorted.end() - std::upper_bound(sorted.begin(), sorted.end(), period));
  }
};

// Times callbacks by the CPU time of the calling thread, and sorts those above the period by the
// sign of the machine in them (read outside the timed span).
class CallbackTimes {
 public:
  CallbackTimes(double period, benchmark::State& state) : m_period(period), m_steal(std::make_unique<StealTime>()) {
    m_loads.seconds.reserve(static_cast<std::size_t>(state.max_iterations));
  }

  // Runs one callback; its CPU time in seconds.
  template <typename Callback>
  double time(Callback&& callback) {
    const int cpu = sched_getcpu();
    const long long stolenBefore = m_steal->of(cpu);
    const ThreadEvents before = threadEvents();
    const double wallStart = wallSeconds();
    const double start = threadSeconds();
    callback();
    const double took = threadSeconds() - start;
    const double wall = wallSeconds() - wallStart;
    const ThreadEvents after = threadEvents();
    const long long stolenAfter = m_steal->of(cpu);
    m_faults += after.faults - before.faults;
    if (took > m_period) {
      if (after.involuntarySwitches != before.involuntarySwitches || sched_getcpu() != cpu) {
        ++m_overSwitched;
      } else if (stolenAfter > stolenBefore) {
        ++m_overStolen;
      } else if (wall - took > 0.1 * m_period) {
        ++m_overOff;
      }
    }
    m_loads.add(took);
    return took;
  }

  void report(benchmark::State& state) {
    m_loads.report(state, m_period);
    state.counters["faults"] = static_cast<double>(m_faults);
    state.counters["over_csw"] = m_overSwitched;
    state.counters["over_steal"] = m_overStolen;
    state.counters["over_off"] = m_overOff;
  }

 private:
  double m_period;
  Loads m_loads;
  std::unique_ptr<StealTime> m_steal;
  long m_faults = 0;
  int m_overSwitched = 0, m_overStolen = 0, m_overOff = 0;
};

// Arguments: rate, host block, cross-fade (1: every callback lies inside a lane switch; the next
// load is committed, untimed, as soon as one switch is over).
void BM_DeviceCallbacks(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int host = static_cast<int>(state.range(1));
  const bool crossFade = state.range(2) != 0;
  Device d;
  if (!d.setUp(rate, host, 1024)) {
    state.SkipWithError("set-up failed");
    return;
  }
  CallbackTimes times(static_cast<double>(host) / rate, state);
  AudioScheduling scheduling;
  for (auto _ : state) {
    if (crossFade && d.settledOn(d.activeLane())) {
      if (!d.loadHere(d.filters[d.phase++ % 2], false)) state.SkipWithError("load failed");
    }
    state.SetIterationTime(times.time([&] { d.process(); }));
    benchmark::DoNotOptimize(d.out[0].data());
  }
  times.report(state);
  reportScheduling(state, scheduling.granted(), scheduling.label());
}

// What the machine alone does to a callback's time: a fixed work instead of the runtime's, summing
// the next stretch of a 64 MB buffer (the runtime's callbacks stream filter spectra and histories
// through memory much the same way), its length set once so that the median callback takes
// `percent` of the period (the runtime's median at 192 kHz / 64 is about 12 steady and 20 in
// continuous cross-fades). Every callback does the same work, so whatever spreads its times, and
// every callback above the period, is the machine's.
// Arguments: rate, host block, percent.
void BM_FixedWork(benchmark::State& state) {
  const double period = static_cast<double>(state.range(1)) / static_cast<double>(state.range(0));
  const double target = static_cast<double>(state.range(2)) / 100.0 * period;
  std::vector<float> memory(std::size_t{16} << 20, 1.0f);
  std::size_t at = 0;
  float sum = 0.0f;
  auto work = [&](std::size_t length) {
    if (at + length > memory.size()) at = 0;
    for (std::size_t i = 0; i < length; ++i) sum += memory[at + i];
    at += length;
    benchmark::DoNotOptimize(sum);
  };
  std::size_t length = 1 << 16;
  for (int round = 0; round < 3; ++round) {
    std::vector<double> took;
    for (int i = 0; i < 101; ++i) {
      const double start = threadSeconds();
      work(length);
      took.push_back(threadSeconds() - start);
    }
    std::nth_element(took.begin(), took.begin() + 50, took.end());
    length = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(length) * target / took[50]));
    length = std::min(length, memory.size());
  }
  CallbackTimes times(period, state);
  AudioScheduling scheduling;
  for (auto _ : state) state.SetIterationTime(times.time([&] { work(length); }));
  times.report(state);
  state.counters["floats"] = static_cast<double>(length);
  reportScheduling(state, scheduling.granted(), scheduling.label());
}

// Audio paced in real time on a thread of its own, as a sound card drives it; records when the
// room-correction switch has settled on the wanted lane.
class PacedAudio {
 public:
  explicit PacedAudio(Device& d) : m_device(d), m_thread([this] { run(); }) {}
  ~PacedAudio() {
    m_stop = true;
    m_thread.join();
  }
  // From here on the first callback after which `lane` plays alone is timed.
  void expect(int lane) {
    m_settledAt = Clock::time_point{};
    m_lane = lane;
  }
  // From here on the first callback in which `lane` is heard, fading in from `from`, is timed.
  void expectHeard(int lane, int from) {
    m_heardAt = Clock::time_point{};
    m_heardFrom = from;
    m_heardLane = lane;
  }
  bool waitHeard(Clock::time_point& at) { return waitFor(m_heardDone, m_heardAt, at); }
  bool waitSettled(Clock::time_point& at) { return waitFor(m_done, m_settledAt, at); }
  // Which scheduling the audio thread runs at (known once it has started).
  void reportScheduling(benchmark::State& state) {
    while (!m_started.load()) std::this_thread::yield();
    ::reportScheduling(state, m_granted, m_label);
  }

 private:
  bool waitFor(std::atomic<bool>& done, const Clock::time_point& when, Clock::time_point& at) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      if (done.load()) {
        at = when;
        done = false;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  }

  void run() {
    AudioScheduling scheduling;
    m_granted = scheduling.granted();
    m_label = scheduling.label();
    m_started = true;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(m_device.host) / m_device.rate));
    auto next = Clock::now();
    while (!m_stop.load()) {
      next += period;
      m_device.process();
      const int lane = m_lane.load();
      if (lane >= 0 && !m_done.load() && m_device.settledOn(lane)) {
        m_settledAt = Clock::now();
        m_lane = -1;
        m_done = true;
      }
      const int heardLane = m_heardLane.load();
      if (heardLane >= 0 && !m_heardDone.load() && m_device.heard(heardLane, m_heardFrom.load())) {
        m_heardAt = Clock::now();
        m_heardLane = -1;
        m_heardDone = true;
      }
      std::this_thread::sleep_until(next);
    }
  }

  Device& m_device;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_lane{-1};
  std::atomic<bool> m_done{false};
  Clock::time_point m_settledAt{};
  std::atomic<int> m_heardLane{-1};
  std::atomic<int> m_heardFrom{-1};
  std::atomic<bool> m_heardDone{false};
  Clock::time_point m_heardAt{};
  std::atomic<bool> m_started{false};
  bool m_granted = false;
  std::string m_label;
  std::thread m_thread;
};

// Arguments: host block, low-rate taps. 48 kHz. One iteration = one slot switch.
void BM_DeviceSwitch(benchmark::State& state) {
  const int host = static_cast<int>(state.range(0));
  Device d;
  if (!d.setUp(48000, host, static_cast<int>(state.range(1)))) {
    state.SkipWithError("set-up failed (the configuration is refused)");
    return;
  }
  double loadSum = 0, switchSum = 0, worst = 0;
  int count = 0;
  {
    PacedAudio audio(d);
    audio.reportScheduling(state);
    for (auto _ : state) {
      const int target = 1 - d.activeLane();
      audio.expect(target);
      const auto start = Clock::now();
      const int loaded = d.loadAsEndpoint(d.filters[d.phase++ % 2]);
      const auto committed = Clock::now();
      Clock::time_point settled;
      if (loaded != 1 || !audio.waitSettled(settled)) {
        state.SkipWithError(loaded == -1 ? "Wait timeout" : "switch failed");
        break;
      }
      const double seconds = std::chrono::duration<double>(settled - start).count();
      state.SetIterationTime(seconds);
      loadSum += std::chrono::duration<double>(committed - start).count();
      switchSum += seconds;
      worst = std::max(worst, seconds);
      ++count;
    }
  }
  if (count > 0) {
    state.counters["switch_ms"] = 1000.0 * switchSum / count;
    state.counters["worst_ms"] = 1000.0 * worst;
    state.counters["load_ms"] = 1000.0 * loadSum / count;
  }
}

// Two requests 5 ms apart, as the endpoint takes them (one after the other on its message
// thread): "second_ms" is the time from the end of the first switch to the end of the second,
// "heard_ms" the time from the second request to the first callback in which its filter is heard
// (its fade has begun).
// Argument: host block. 48 kHz.
void BM_DeviceTwoSwitches(benchmark::State& state) {
  const int host = static_cast<int>(state.range(0));
  Device d;
  if (!d.setUp(48000, host, 1024)) {
    state.SkipWithError("set-up failed");
    return;
  }
  double firstSum = 0, secondSum = 0, worst = 0, heardSum = 0, heardWorst = 0;
  int count = 0, timeouts = 0;
  {
    PacedAudio audio(d);
    audio.reportScheduling(state);
    for (auto _ : state) {
      const int first = 1 - d.activeLane();
      audio.expect(first);
      const auto start = Clock::now();
      if (d.loadAsEndpoint(d.filters[d.phase++ % 2]) != 1) {
        state.SkipWithError("first switch failed");
        break;
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(5));
      Clock::time_point firstDone, secondDone;
      // The first switch may end while the second waits: its time is taken meanwhile.
      std::atomic<bool> firstSeen{false};
      std::thread watcher([&] { firstSeen = audio.waitSettled(firstDone); });
      audio.expectHeard(1 - first, first);
      const auto secondStart = Clock::now();
      const int second = d.loadAsEndpoint(d.filters[d.phase++ % 2]);
      watcher.join();
      if (second == -1) ++timeouts;
      if (!firstSeen || second != 1) {
        state.SkipWithError(second == -1 ? "Wait timeout" : "switch failed");
        break;
      }
      audio.expect(1 - first);
      Clock::time_point secondHeard;
      if (!audio.waitHeard(secondHeard) || !audio.waitSettled(secondDone)) {
        state.SkipWithError("second switch did not finish");
        break;
      }
      const double heardAfter = std::chrono::duration<double>(secondHeard - secondStart).count();
      heardSum += heardAfter;
      heardWorst = std::max(heardWorst, heardAfter);
      const double gap = std::chrono::duration<double>(secondDone - firstDone).count();
      state.SetIterationTime(std::chrono::duration<double>(secondDone - start).count());
      firstSum += std::chrono::duration<double>(firstDone - start).count();
      secondSum += gap;
      worst = std::max(worst, gap);
      ++count;
    }
  }
  state.counters["timeouts"] = timeouts;
  if (count > 0) {
    state.counters["first_ms"] = 1000.0 * firstSum / count;
    state.counters["second_ms"] = 1000.0 * secondSum / count;
    state.counters["worst_second_ms"] = 1000.0 * worst;
    state.counters["heard_ms"] = 1000.0 * heardSum / count;
    state.counters["worst_heard_ms"] = 1000.0 * heardWorst;
  }
}

// Load time of one room-correction filter at the low-rate tap count given (48 kHz); a tap count
// the runtime refuses is skipped with the reason.
void BM_DeviceLoad(benchmark::State& state) {
  Device d;
  if (!d.setUp(48000, 512, static_cast<int>(state.range(0)))) {
    state.SkipWithError("set-up failed (the configuration is refused)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    while (!d.settledOn(d.activeLane())) d.process();
    state.ResumeTiming();
    if (!d.loadHere(d.filters[d.phase++ % 2], false)) state.SkipWithError("load failed");
  }
}

void CallbackArgs(benchmark::internal::Benchmark* b) {
  for (int rate : {48000, 192000}) {
    for (int host : {64, 256, 512}) {
      for (int fade : {0, 1}) b->Args({rate, host, fade});
    }
  }
}

// Callbacks for about four seconds of audio at 48 kHz / 64 (fewer at larger blocks is fine).
BENCHMARK(BM_DeviceCallbacks)
    ->ArgNames({"rate", "host", "xfade"})
    ->Apply(CallbackArgs)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FixedWork)
    ->ArgNames({"rate", "host", "percent"})
    ->Args({192000, 64, 12})
    ->Args({192000, 64, 20})
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// 1024 low-rate taps is the most a 48 kHz runtime takes: its 128-frame block gives the low-rate
// convolver partitions of 8 frames, and a convolver holds at most 128 partitions.
BENCHMARK(BM_DeviceLoad)->ArgName("lo_taps")->Arg(512)->Arg(1024)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceSwitch)
    ->ArgNames({"host", "lo_taps"})
    ->Args({64, 1024})
    ->Args({256, 1024})
    ->Args({512, 512})
    ->Args({512, 1024})
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceTwoSwitches)
    ->ArgName("host")
    ->Arg(64)
    ->Arg(512)
    ->Iterations(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
