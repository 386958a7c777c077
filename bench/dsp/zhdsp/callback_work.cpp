// The work of each host callback in instructions, counted by Callgrind, for telling a callback that
// is heavy by the runtime's own doing from one that the machine held up: the count is the same on
// every run of the same build, however loaded the machine.
//
// The runtime and its callbacks are those of BM_DeviceCallbacks (device_fixture.h). The share
// policy, which decides where the fiber stops in each callback, reads a clock that counts the
// instructions run (zhdsp_spread_set_clock; Callgrind dumps its count at every reading, and the
// reading itself is not counted), so its choices are the same on every run too. The host period is
// given in instructions through --ips, the instructions the audio thread runs a second: the default
// is that of the development machine, the steady 192 kHz / 64 callbacks' mean (400 k instructions)
// over their CPU time in BM_DeviceCallbacks 192000/64/0 (0.12 of the 333 us period). Besides the
// fractions of the period it sets only the policy's cap on a callback's share (5/8 of the period),
// which binds nowhere at the default.
//
//   zhdsp_callback_work [--rate 192000] [--host 64] [--xfade 0|1] [--callbacks 3000]
//                       [--ips 1e10] [--csv FILE] [--keep N]...
//
// Run as it is, it starts itself again under valgrind --tool=callgrind (a few minutes for 3000
// callbacks). Printed: the instructions per callback (median, 99th percentile, worst) and as a
// fraction of the period, the worst callbacks with the cross-fade's state and their place in the
// runtime block, and per state and place the median and the most. --csv writes one line per
// callback; --keep N keeps the dumps of callback N (one per clock reading) in callback-N/ beside
// the csv (or in the working directory), for callgrind_annotate to tell which stage did the work.
#include <valgrind/callgrind.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "device_fixture.h"
extern "C" {
#include "zhdsp_spread.h"  // a C header of the runtime
}

namespace {

// Where Callgrind writes its dumps: <base>.<n>, n counting from 1.
std::string g_base;
unsigned g_dumps = 0;
uint64_t g_counted = 0;   // instructions run since counting began (the clock)
bool g_counting = false;  // false: the clock stands still and nothing is dumped
// Where the dumps of a callback are kept, and whether they are now.
std::string g_keepDir;
bool g_keeping = false;

uint64_t readSummary(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    std::fprintf(stderr, "zhdsp_callback_work: cannot open Callgrind's dump %s: %s\n", path.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  char line[512];
  uint64_t value = 0;
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "summary:", 8) == 0) {
      value = std::strtoull(line + 8, nullptr, 10);
      found = true;
      break;
    }
  }
  std::fclose(f);
  if (!found) {
    std::fprintf(stderr, "zhdsp_callback_work: no summary line in %s\n", path.c_str());
    std::exit(1);
  }
  return value;
}

// Instructions counted so far: a dump of what Callgrind counted since the last one. The reading
// runs with the count off.
uint64_t countedInstructions() {
  if (!g_counting) return g_counted;
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS;
  const std::string path = g_base + "." + std::to_string(++g_dumps);
  g_counted += readSummary(path);
  if (!g_keeping) {
    unlink(path.c_str());
  } else {
    const std::string kept = g_keepDir + "/" + std::to_string(g_dumps);
    if (std::rename(path.c_str(), kept.c_str()) != 0) unlink(path.c_str());
  }
  CALLGRIND_TOGGLE_COLLECT;
  return g_counted;
}

struct Callback {
  int index;         // from the first counted callback
  int place;         // in the runtime block being gathered: 0 first, block/host - 1 completes it
  int state;         // of the room-correction switch before the callback
  int rampPosition;  // of the switch's ramp before the callback (samples into the fade)
  int countdown;     // of the switch's warm-up before the callback
  uint64_t instructions;
};

const char* stateName(int state) {
  switch (state) {
    case ZDSP_XFADE_NORMAL:
      return "normal";
    case ZDSP_XFADE_IDLE_WARMUP:
      return "warm-up";
    case ZDSP_XFADE_LANE_XFADE:
      return "fade";
    default:
      return "other";
  }
}

uint64_t at(std::vector<uint64_t> sorted, double fraction) {
  std::sort(sorted.begin(), sorted.end());
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))];
}

int usage() {
  std::fprintf(stderr,
               "usage: zhdsp_callback_work [--rate HZ] [--host FRAMES] [--xfade 0|1] [--callbacks N]\n"
               "                           [--ips INSTRUCTIONS_PER_SECOND] [--csv FILE] [--keep N]...\n");
  return 2;
}

// Not under Callgrind yet: the same program again under it, its dumps in a temporary folder that
// is removed afterwards.
int underCallgrind(int argc, char** argv) {
  char dir[] = "/tmp/zhdsp-callback-work.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::fprintf(stderr, "zhdsp_callback_work: no temporary folder: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string base = std::string(dir) + "/cg";
  const std::string out = "--callgrind-out-file=" + base;
  std::vector<std::string> args = {"valgrind", "--tool=callgrind", "--quiet", out, "--dump-instr=no"};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  setenv("ZHDSP_CALLBACK_WORK_BASE", base.c_str(), 1);
  const pid_t child = fork();
  if (child == 0) {
    execvp("valgrind", raw.data());
    std::fprintf(stderr, "zhdsp_callback_work: cannot start valgrind (Debian: valgrind): %s\n", std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  const bool waited = child > 0 && waitpid(child, &status, 0) == child;
  if (DIR* folder = opendir(dir)) {
    while (const dirent* entry = readdir(folder)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
        unlink((std::string(dir) + "/" + entry->d_name).c_str());
      }
    }
    closedir(folder);
  }
  rmdir(dir);
  if (!waited) {
    std::fprintf(stderr, "zhdsp_callback_work: cannot run valgrind: %s\n", std::strerror(errno));
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rate = 192000, host = 64, callbacks = 3000;
  bool crossFade = true;
  double ips = 1e10;
  std::string csv;
  std::set<int> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--rate") {
      rate = std::atoi(v);
    } else if (a == "--host") {
      host = std::atoi(v);
    } else if (a == "--xfade") {
      crossFade = std::atoi(v) != 0;
    } else if (a == "--callbacks") {
      callbacks = std::atoi(v);
    } else if (a == "--ips") {
      ips = std::atof(v);
    } else if (a == "--csv") {
      csv = v;
    } else if (a == "--keep") {
      keep.insert(std::atoi(v));
    } else {
      return usage();
    }
  }
  if (rate <= 0 || host <= 0 || callbacks <= 0 || ips <= 0) return usage();
  if (!RUNNING_ON_VALGRIND) return underCallgrind(argc, argv);
  const char* base = std::getenv("ZHDSP_CALLBACK_WORK_BASE");
  if (base == nullptr) {
    std::fprintf(stderr, "zhdsp_callback_work: start it without valgrind: it starts Callgrind itself\n");
    return 1;
  }
  g_base = base;

  // Set up with the clock standing still (each block then runs whole in one callback, with no dump),
  // then spreading starts again on the counting clock with its estimates empty.
  zhdsp_spread_set_clock(countedInstructions, static_cast<uint64_t>(ips));
  device_fixture::Device d;
  if (!d.setUp(rate, host, 1024)) {
    std::fprintf(stderr, "zhdsp_callback_work: set-up failed\n");
    return 1;
  }
  const int block = zhdsp_test::runtimeBlock(rate);
  const int perBlock = std::max(1, block / host);
  g_counting = true;
  zhdsp_set_host_block(d.instance, host);
  const long restartedAt = d.processed;
  const uint64_t period = static_cast<uint64_t>(ips * host / rate);

  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  const int warmUp = 4 * perBlock * 8;  // a few fades at least: the estimates of every kind are taken
  std::vector<Callback> taken;
  taken.reserve(static_cast<std::size_t>(callbacks));
  for (int n = -warmUp; n < callbacks; ++n) {
    if (crossFade && d.settledOn(d.activeLane())) {
      if (!d.loadHere(d.filters[d.phase++ % 2], false)) {
        std::fprintf(stderr, "zhdsp_callback_work: a load failed\n");
        return 1;
      }
    }
    for (auto& channel : d.in) {
      for (float& x : channel) x = dist(d.rng);
    }
    Callback c{};
    c.index = n;
    c.state = __atomic_load_n(&d.rcSwitch->state, __ATOMIC_ACQUIRE);
    c.rampPosition = d.rcSwitch->ramp_position;
    c.countdown = d.rcSwitch->countdown;
    // Counted from the restart of spreading, which began a block of its own; a load that finds the
    // stage busy runs callbacks too.
    c.place = static_cast<int>((d.processed - restartedAt) % perBlock);
    // The folder is made before the count starts: its making is no part of the callback.
    const bool keeping = n >= 0 && keep.count(n) != 0;
    if (keeping) {
      g_keepDir =
          (csv.empty() ? std::string(".") : csv.substr(0, csv.find_last_of('/') + 1)) + "callback-" + std::to_string(n);
      mkdir(g_keepDir.c_str(), 0755);
    }
    const uint64_t before = countedInstructions();
    g_keeping = keeping;
    zhdsp_test::processBlock(d.instance, d.inPtrs.data(), d.outPtrs.data(), host);
    ++d.processed;
    c.instructions = countedInstructions() - before;
    g_keeping = false;
    if (n >= 0) taken.push_back(c);
  }
  g_counting = false;

  std::vector<uint64_t> all;
  for (const auto& c : taken) all.push_back(c.instructions);
  const uint64_t median = at(all, 0.5), p99 = at(all, 0.99);
  const auto worst = std::max_element(
      taken.begin(), taken.end(), [](const Callback& a, const Callback& b) { return a.instructions < b.instructions; });
  const double p = static_cast<double>(period);
  std::printf("%d Hz, %d-frame callbacks, %s; period %" PRIu64 " instructions at %.3g a second\n", rate, host,
              crossFade ? "continuous cross-fades" : "steady", period, ips);
  std::printf("instructions per callback: median %" PRIu64 " (%.3f), p99 %" PRIu64 " (%.3f), worst %" PRIu64
              " (%.3f) of the period; worst/median %.2f\n",
              median, median / p, p99, p99 / p, worst->instructions, worst->instructions / p,
              static_cast<double>(worst->instructions) / static_cast<double>(median));
  int over = 0, overHalf = 0;
  for (const auto& c : taken) {
    over += c.instructions > period;
    overHalf += c.instructions > period / 2;
  }
  std::printf("callbacks above the period: %d; above half of it: %d (of %zu)\n", over, overHalf, taken.size());

  std::vector<Callback> sorted = taken;
  std::sort(sorted.begin(), sorted.end(),
            [](const Callback& a, const Callback& b) { return a.instructions > b.instructions; });
  std::printf("\nthe heaviest callbacks:\n%8s %6s %8s %6s %9s %12s %8s\n", "callback", "place", "state", "ramp",
              "countdown", "instructions", "period");
  for (std::size_t i = 0; i < std::min<std::size_t>(12, sorted.size()); ++i) {
    const auto& c = sorted[i];
    std::printf("%8d %6d %8s %6d %9d %12" PRIu64 " %8.3f\n", c.index, c.place, stateName(c.state), c.rampPosition,
                c.countdown, c.instructions, c.instructions / p);
  }

  std::map<std::pair<int, int>, std::vector<uint64_t>> byPhase;
  for (const auto& c : taken) byPhase[{c.state, c.place}].push_back(c.instructions);
  std::printf("\nby the switch's state and the place in the block:\n%8s %6s %6s %12s %12s %8s\n", "state", "place",
              "count", "median", "most", "period");
  for (const auto& [key, counts] : byPhase) {
    const uint64_t most = *std::max_element(counts.begin(), counts.end());
    std::printf("%8s %6d %6zu %12" PRIu64 " %12" PRIu64 " %8.3f\n", stateName(key.first), key.second, counts.size(),
                at(counts, 0.5), most, most / p);
  }

  if (!csv.empty()) {
    FILE* f = std::fopen(csv.c_str(), "w");
    if (f == nullptr) {
      std::fprintf(stderr, "zhdsp_callback_work: cannot write %s: %s\n", csv.c_str(), std::strerror(errno));
      return 1;
    }
    std::fprintf(f, "callback,place,state,ramp_position,countdown,instructions,period_fraction\n");
    for (const auto& c : taken) {
      std::fprintf(f, "%d,%d,%s,%d,%d,%" PRIu64 ",%.4f\n", c.index, c.place, stateName(c.state), c.rampPosition,
                   c.countdown, c.instructions, c.instructions / p);
    }
    std::fclose(f);
  }
  return 0;
}
