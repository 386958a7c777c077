/*
 * Thins out repeated log lines by counting them per kind in time windows. logLimited tests the
 * level, asks pass for a verdict, and logs an admitted line with the number held back before it;
 * one mutex guards the table of kinds.
 */
#include "log/RateLimit.h"

#include <algorithm>
#include <utility>

namespace zolva {
namespace log {

RateLimit::RateLimit(Clock::duration interval, int perInterval, Now now)
    : m_interval(interval), m_perInterval(std::max(perInterval, 1)), m_now(std::move(now)) {}

RateLimit::Verdict RateLimit::pass(const std::string& kind) {
  const Clock::time_point now = m_now();
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_kinds.find(kind);
  if (it == m_kinds.end()) {
    // Once the table is full, new kinds share the entry under the empty name, while known kinds
    // keep their own.
    const std::string& key = m_kinds.size() < kMaxKinds ? kind : std::string();
    it = m_kinds.find(key);
    if (it == m_kinds.end()) {
      it = m_kinds.emplace(key, Kind{}).first;
      // Backdated by one interval so that the test below opens a window at once.
      it->second.windowStart = now - m_interval;
    }
  }
  Kind& k = it->second;
  // Windows start with a line, not on a fixed grid. With one line per 60 s, lines at 0, 10, 20 and
  // 61 s give admitted, held, held, then admitted with heldBack 2.
  if (now - k.windowStart >= m_interval) {
    k.windowStart = now;
    k.inWindow = 0;
  }
  Verdict verdict;
  if (k.inWindow < m_perInterval) {
    ++k.inWindow;
    verdict.admitted = true;
    verdict.heldBack = k.heldBack;
    k.heldBack = 0;
  } else {
    ++k.heldBack;
  }
  return verdict;
}

std::string withHeldBack(const std::string& text, const RateLimit::Verdict& verdict,
                         RateLimit::Clock::duration interval) {
  if (verdict.heldBack == 0) return text;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  return text + " (" + std::to_string(verdict.heldBack) + " more like it held back in the last " +
         std::to_string(seconds) + " s)";
}

void logLimited(RateLimit& limit, LogLevel level, const char* function, const std::string& kind,
                const std::string& text) {
  if (currentLogLevel() > level) return;
  const RateLimit::Verdict verdict = limit.pass(kind);
  if (!verdict.admitted) return;
  logMessage(level, __FILE__, __LINE__, function, "%s", withHeldBack(text, verdict, limit.interval()).c_str());
}

RateLimit& remoteRequestLimit() {
  static RateLimit limit(std::chrono::minutes(1));
  return limit;
}

void logRemoteRefusal(const char* function, const std::string& kind, const std::string& text) {
  logLimited(remoteRequestLimit(), WARNING, function, kind, text);
}

}  // namespace log
}  // namespace zolva
