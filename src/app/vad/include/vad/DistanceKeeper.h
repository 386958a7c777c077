#pragma once
// The ring reader's rule for its distance to the writer, on its own: no samples, no ring, no clock.
// The reader shows it what it sees at each pull; the keeper says when to move and by how much.
//
// The distance the reader keeps is the one it starts with: after each resynchronisation the keeper
// learns the reader's working distance from its first sounding pulls (not a band around a nominal
// distance), as long as that is within a quantum of the distance a start is meant to land at. A
// start the writer left further off than that (it stood still while the graph changed, and made up
// the cycles with silence after the reader had placed itself) is moved to the meant distance once
// learned: otherwise every such change would add to the latency for the rest of the session.
// Later pulls that find it off that distance for good (the reader missed a cycle or ran twice in
// one, a writer lost cycles it never made up, two clocks drifted) move it back by exactly the
// difference; the reader makes the move with a short cross-fade.
//
// Within a graph cycle the writer and the reader run in either order, so the distance a pull sees
// is a quantum short when the writer's write of the cycle is still to come. The reader tells the
// keeper which it is (from the writer's stamp), and the keeper compares the distance the writer
// will be at by the cycle's end. A look can be misjudged by that one quantum, never by more: a
// quantum off has to hold for several pulls before it is moved, more than that for two pulls that
// agree. A look whose turn the reader cannot tell, and that either turn puts on the distance, is
// left out of those pulls. While the writer stands still (it missed cycles, which it makes up with silence when it
// runs again), nothing is judged: the distance it comes back to is the one that counts. Looks in
// which the writer did not move are left out in every respect, so that a reader pulling twice per
// writer's cycle keeps its distance too.

#include <cstdint>

namespace vad {

// Where the writer is in the reader's graph cycle.
enum class WriterTurn {
  Wrote,    // it has written this cycle's frames
  Due,      // its write of this cycle is still to come: the distance is a quantum short
  Unknown,  // it does not stamp its writes: either of the two
  Stalled,  // it wrote nothing since the reader's last pull or for longer than a cycle
};

// One pull's look at the writer.
struct DistanceLook {
  std::int64_t distance = 0;  // frames from the read position to the writer's, before the pull
  WriterTurn writer = WriterTurn::Wrote;
  int frames = 0;  // the pull's frames: the graph's quantum
  // The distance by a cycle's end that a start is meant to land at (the reader's latency, its block
  // and the pull); 0: none, the learned distance is kept whatever it is.
  std::int64_t meant = 0;
};

// Pulls a quantum off the working distance must stay off before the reader is moved (a look that
// misjudged the writer's turn is off by a quantum for one pull, seldom for two in a row).
constexpr int kQuantumOffPulls = 4;
// Pulls further off than that (a stall, lost cycles) before the reader is moved; the last two of
// them have to agree.
constexpr int kFarOffPulls = 2;
// Pulls that agree on the distance before it is taken as the working distance.
constexpr int kLearnPulls = 2;
// Looks of an unknown turn, in a row, that either turn puts on the distance, after which a quantum
// off that judged looks saw is forgotten.
constexpr int kUnsureLooks = 8;

class DistanceKeeper {
 public:
  // Forget the working distance: the next pulls learn it again (after a resynchronisation).
  void restart();

  // The frames to move the reader forward before this pull (negative: back), 0 to stay.
  std::int64_t look(const DistanceLook& look);

  // The reader moved by `frames` on its own (placed again before its first sound): the working
  // distance, when known, is nearer by as much.
  void moved(std::int64_t frames);

  bool learned() const { return m_learned; }
  // The working distance, as the writer is at by the end of a cycle (0 until learned).
  std::int64_t workingDistance() const { return m_learned ? m_working : 0; }

 private:
  bool m_learned = false;
  std::int64_t m_working = 0;
  int m_agreed = 0;  // while learning: looks in a row at the same distance
  std::int64_t m_candidate = 0;
  int m_offSide = 0;  // -1 nearer the writer than the working distance, +1 further behind, 0 on it
  int m_offPulls = 0;
  std::int64_t m_lastOff = 0;  // the last look's difference to the working distance
  int m_unsureLooks = 0;       // looks of an unknown turn in a row since the last judged one
};

}  // namespace vad
