#include "vad/DistanceKeeper.h"

#include <cstdlib>

namespace vad {

void DistanceKeeper::restart() { *this = DistanceKeeper(); }

void DistanceKeeper::moved(std::int64_t frames) {
  if (m_learned) m_working -= frames;
}

std::int64_t DistanceKeeper::look(const DistanceLook& look) {
  const std::int64_t quantum = look.frames > 0 ? look.frames : 0;
  // Nothing to judge while the writer stands still (or in a second pull of the same cycle): the
  // look is left out, and the looks before and after it count as if in a row.
  if (look.writer == WriterTurn::Stalled || quantum == 0) return 0;
  // The distance the writer is at by the end of this cycle.
  const std::int64_t distance = look.distance + (look.writer == WriterTurn::Due ? quantum : 0);
  if (!m_learned) {
    // Looks a quantum apart disagree on the writer's turn; nearer than half a quantum they agree
    // (a writer whose clock drifts moves a little from one look to the next).
    m_agreed = m_agreed > 0 && 2 * std::llabs(distance - m_candidate) < quantum ? m_agreed + 1 : 1;
    m_candidate = distance;
    if (m_agreed >= kLearnPulls) {
      m_learned = true;
      m_working = distance;
      m_offSide = 0;
      m_offPulls = 0;
      // More than a quantum off the meant distance: no misjudged turn does that, the writer moved
      // apart from the start. The reader goes to the meant distance at once.
      if (look.meant > 0 && std::llabs(distance - look.meant) > quantum) {
        m_working = look.meant;
        return distance - look.meant;
      }
    }
    return 0;
  }
  std::int64_t off = distance - m_working;
  if (look.writer == WriterTurn::Unknown) {
    // Either turn: the one that puts the reader nearer its working distance. A single quantum off
    // cannot be told from the order here; only more than that is moved.
    const std::int64_t due = off + quantum;
    if (std::llabs(due) < std::llabs(off)) off = due;
    if (2 * std::llabs(off) < quantum) {
      // Such a look neither confirms nor clears a quantum off that the judged looks around it see
      // (a writer that runs about half a cycle into the graph's cycle every other cycle would
      // otherwise clear it for as long as it does), unless judged looks stop coming.
      if (m_offPulls > 0 && ++m_unsureLooks > kUnsureLooks) {
        m_offSide = 0;
        m_offPulls = 0;
      }
      return 0;
    }
  }
  m_unsureLooks = 0;
  if (2 * std::llabs(off) < quantum) {
    m_offSide = 0;
    m_offPulls = 0;
    return 0;
  }
  const int side = off < 0 ? -1 : 1;
  const bool agrees = side == m_offSide && 2 * std::llabs(off - m_lastOff) < quantum;
  m_offPulls = side == m_offSide ? m_offPulls + 1 : 1;
  m_offSide = side;
  m_lastOff = off;
  const bool far = std::llabs(off) >= quantum + quantum / 2;
  if (m_offPulls < (far ? kFarOffPulls : kQuantumOffPulls) || !agrees) return 0;
  m_offSide = 0;
  m_offPulls = 0;
  return off;
}

}  // namespace vad
