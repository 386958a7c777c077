#pragma once
// A limit on how often lines of one kind reach the log: whatever outside parties or a loaded
// machine can cause at will (a client's refused request, a reader that keeps up late) must not grow
// the log without bound, yet the log still says that it happened and how often.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "log/log.h"

namespace zolva {
namespace log {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // At most `perInterval` lines of each kind per `interval`, timed by `now` (tests pass their own).
  explicit RateLimit(Clock::duration interval, int perInterval = 1, Now now = &Clock::now);

  struct Verdict {
    bool admitted = false;
    // Admitted: how many lines of this kind were held back since the last one let through.
    std::uint64_t heldBack = 0;
  };
  // Whether a line of `kind` may go to the log now; one that may not is counted. Any thread.
  Verdict pass(const std::string& kind);

  Clock::duration interval() const { return m_interval; }
  // Kinds beyond this many share one count, so that no caller can grow the table.
  static constexpr std::size_t kMaxKinds = 256;

 private:
  struct Kind {
    Clock::time_point windowStart;
    int inWindow = 0;
    std::uint64_t heldBack = 0;
  };
  const Clock::duration m_interval;
  const int m_perInterval;
  const Now m_now;
  std::mutex m_mutex;
  std::map<std::string, Kind> m_kinds;
};

// The text of an admitted line with what the limit held back before it: "<text> (N more like it
// held back in the last S s)", or the text alone.
std::string withHeldBack(const std::string& text, const RateLimit::Verdict& verdict,
                         RateLimit::Clock::duration interval);

// Logs `text` at `level` under `function` when `limit` lets a line of `kind` through, saying how
// many it held back. Filtered levels cost no pass.
void logLimited(RateLimit& limit, LogLevel level, const char* function, const std::string& kind,
                const std::string& text);

// The one limit for what a remote client's bad requests cause (a refused value, a malformed
// transfer): one line per kind and minute, at WARNING.
RateLimit& remoteRequestLimit();
void logRemoteRefusal(const char* function, const std::string& kind, const std::string& text);

}  // namespace log
}  // namespace zolva
