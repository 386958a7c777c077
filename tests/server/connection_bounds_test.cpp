/*
 * Drives the connection bookkeeping with scripted admissions, calls and departures, without
 * opening a socket. Each scripted case runs on a fresh object and compares, step by step, the ids
 * an admission closes with the expected list, while the tickets handed out for calls are kept so
 * that a later step can end the right one. A second test pushes thousands of admissions past a
 * single running call, and a third checks how the limits are derived from the process's descriptor
 * limit.
 */
#include "server/ConnectionBounds.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using services::ConnectionBounds;
using services::ConnectionLimits;

// One step of a run: a connection admitted (the ids it closes), a call begun or ended, a connection
// gone.
struct Step {
  enum Kind { Admit, Begin, End, Gone } kind;
  int id;
  std::string peer;           // Admit
  std::vector<int> closes{};  // Admit: what it closes, in order; the newcomer alone when it is refused
  std::set<int> unread{};     // Admit: connections with bytes not yet read
};

// The limits read total first, then per peer: {8, 2} allows eight connections in all and two from
// one address. A third value, given in one case only, is the time a connection counts as fresh.
struct Case {
  const char* name;
  ConnectionLimits limits;
  std::vector<Step> steps;
};

TEST(ConnectionBounds, ClosesTheIdlestToMakeRoomAndNeverACallUnderWay) {
  // Worked example with {8, 2}: "a" holds 1 and 3, "b" holds 2. Admitting 4 for "a" closes 1, and
  // admitting 5 closes 3; connection 2 stays although it is older than 3, because the per-peer
  // bound looks only at the newcomer's peer. With {4, 3} the total is what binds: "a" holds three
  // of four places, so a newcomer from "c" closes 1, and a second one from "b" closes 2, as "a" is
  // still the fullest. In the case with one hour of freshness, 4 is refused until 2 and 3 have
  // begun calls; then 1 may go.
  const std::vector<Case> cases = {
      {"under the bounds nothing closes",
       {8, 4},
       {{Step::Admit, 1, "a"}, {Step::Admit, 2, "a"}, {Step::Admit, 3, "b"}}},
      {"a peer at its bound: its longest held goes, another peer's stays",
       {8, 2},
       {{Step::Admit, 1, "a"},
        {Step::Admit, 2, "b"},
        {Step::Admit, 3, "a"},
        {Step::Admit, 4, "a", {1}},
        {Step::Admit, 5, "a", {3}}}},
      {"a connection that carried a call outlasts any that never did, however old",
       {8, 3},
       {{Step::Admit, 1, "a"},
        {Step::Begin, 1, ""},
        {Step::End, 1, ""},
        {Step::Admit, 2, "a"},
        {Step::Admit, 3, "a"},
        {Step::Admit, 4, "a", {2}},
        {Step::Admit, 5, "a", {3}},
        {Step::Admit, 6, "a", {4}}}},
      {"a call in progress outlasts idle ones; among idle, the one whose call ended last goes",
       {8, 3},
       {{Step::Admit, 1, "a"},
        {Step::Admit, 2, "a"},
        {Step::Admit, 3, "a"},
        {Step::Begin, 1, ""},
        {Step::Begin, 2, ""},
        {Step::Begin, 3, ""},
        {Step::End, 3, ""},
        {Step::End, 2, ""},
        {Step::Admit, 4, "a", {2}},
        {Step::Begin, 4, ""},
        {Step::Admit, 5, "a", {3}}}},
      {"only calls in progress: none of them goes, the newcomer is refused",
       {8, 2},
       {{Step::Admit, 1, "a"},
        {Step::Admit, 2, "a"},
        {Step::Begin, 2, ""},
        {Step::Begin, 1, ""},
        {Step::Admit, 3, "a", {3}},
        {Step::End, 1, ""},
        {Step::Admit, 4, "a", {1}}}},
      {"a connection with bytes not yet read carries a call on its way: another makes room, or none",
       {8, 2},
       {{Step::Admit, 1, "a"},
        {Step::Admit, 2, "a"},
        {Step::Admit, 3, "a", {2}, {1}},
        {Step::Admit, 4, "a", {4}, {1, 3}}}},
      {"a fresh connection that has carried no call may have its first on the way: it stays, and so does one "
       "that has carried a call, while such fresh ones show nothing yet",
       {8, 3, std::chrono::hours(1)},
       {{Step::Admit, 1, "a"},
        {Step::Begin, 1, ""},
        {Step::End, 1, ""},
        {Step::Admit, 2, "a"},
        {Step::Admit, 3, "a"},
        {Step::Admit, 4, "a", {4}},
        {Step::Begin, 2, ""},
        {Step::Begin, 3, ""},
        {Step::Admit, 5, "a", {1}}}},
      {"over the total, an idle connection of another peer makes room when the fullest has only calls",
       {3, 2},
       {{Step::Admit, 1, "a"},
        {Step::Admit, 2, "a"},
        {Step::Begin, 1, ""},
        {Step::Begin, 2, ""},
        {Step::Admit, 3, "b"},
        {Step::Admit, 4, "c", {3}}}},
      {"over the total the fullest peer makes room for another address",
       {4, 3},
       {{Step::Admit, 1, "a"},
        {Step::Admit, 2, "a"},
        {Step::Admit, 3, "a"},
        {Step::Admit, 4, "b"},
        {Step::Admit, 5, "c", {1}},
        {Step::Admit, 6, "b", {2}}}},
      {"a connection gone frees its place",
       {8, 2},
       {{Step::Admit, 1, "a"},
        {Step::Admit, 2, "a"},
        {Step::Gone, 1, ""},
        {Step::Admit, 3, "a"},
        {Step::Admit, 4, "a", {2}}}},
      {"an id admitted again is a new connection: the end of the old one's call leaves the new one's",
       {8, 2},
       {{Step::Admit, 1, "a"},
        {Step::Begin, 1, ""},
        {Step::Admit, 1, "a"},
        {Step::Begin, 1, ""},
        {Step::Admit, 2, "a"},
        {Step::Begin, 2, ""},
        {Step::End, 1, ""},
        {Step::End, 2, ""},
        {Step::Admit, 3, "a", {2}}}},
      {"calls on unknown connections change nothing",
       {8, 2},
       {{Step::Begin, 7, ""},
        {Step::Admit, 1, "a"},
        {Step::Admit, 2, "a"},
        {Step::End, 7, ""},
        {Step::Admit, 3, "a", {1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionBounds bounds;
    // Tickets of calls still open, in the order they began.
    std::vector<ConnectionBounds::Ticket> open;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.kind) {
        case Step::Admit:
          // The predicate answers for any held connection whether bytes wait unread on it. The
          // result is compared in order, and a refused newcomer shows up as its own id.
          EXPECT_EQ(bounds.admit(step.id, step.peer, c.limits, [&](int id) { return step.unread.count(id) > 0; }),
                    step.closes);
          break;
        case Step::Begin:
          // A ticket is kept even for an id that was never admitted, so the matching end is passed
          // on too and must change nothing.
          open.push_back(bounds.callBegan(step.id));
          break;
        case Step::End:
          // Takes the oldest open ticket with this id. When id 1 is admitted twice and has a call
          // in each life, the first end therefore belongs to the old connection; the new one's
          // call still runs, and admitting 3 closes 2 instead.
          for (auto it = open.begin(); it != open.end(); ++it) {
            if (it->id != step.id) continue;
            bounds.callEnded(*it);
            open.erase(it);
            break;
          }
          break;
        case Step::Gone:
          bounds.remove(step.id);
          break;
      }
      // Holds after every step, not just at the end, so a refused or replaced connection must
      // already be out of the count.
      EXPECT_LE(bounds.size(), c.limits.total);
    }
  }
}

// Thousands of connections from the tool's own address and another never take more than the
// bounds, and never the tool's stream.
TEST(ConnectionBounds, AFloodStaysWithinTheBoundsAndLeavesACallInProgress) {
  ConnectionBounds bounds;
  const ConnectionLimits limits{24, 16};
  EXPECT_TRUE(bounds.admit(0, "a", limits).empty());
  // This ticket stays open through the whole loop, which makes connection 0 the one that may not
  // be closed, though it is the oldest.
  const auto tool = bounds.callBegan(0);
  size_t closed = 0;
  for (int id = 1; id <= 5000; ++id) {
    // Odd ids come from the address of connection 0 and even ones from another, so both the
    // per-peer bound and the total come under pressure.
    const auto gone = bounds.admit(id, id % 2 ? "a" : "b", limits);
    ASSERT_LE(gone.size(), 1u);
    for (int g : gone) ASSERT_NE(g, 0);
    closed += gone.size();
    ASSERT_LE(bounds.size(), limits.total);
  }
  EXPECT_EQ(bounds.size(), limits.total);
  // Ids 0 to 5000 are 5001 admissions and 24 remain, so 4977 were closed. A refused newcomer
  // counts as closed as well.
  EXPECT_EQ(closed, 5001u - limits.total);
  bounds.callEnded(tool);
}

TEST(ConnectionBounds, LimitsFollowTheDescriptorLimit) {
  struct Row {
    std::uint64_t descriptors;
    size_t total, perPeer;
  };
  // In the middle rows the total is an eighth of the descriptors: 1024 gives 128 and 8192 gives
  // 1024. It stays at 1024 above that and at 8 for the small row. The largest 64-bit value shows
  // that the sum does not overflow.
  for (const Row& row : std::vector<Row>{
           {16, 8, 4}, {1024, 128, 64}, {8192, 1024, 256}, {1u << 20, 1024, 256}, {~std::uint64_t{0}, 1024, 256}}) {
    SCOPED_TRACE(row.descriptors);
    const auto limits = services::connectionLimitsFor(row.descriptors);
    EXPECT_EQ(limits.total, row.total);
    EXPECT_EQ(limits.perPeer, row.perPeer);
    // At the total, the port's connections hold at most a quarter of the descriptors (and never
    // fewer than a handful of connections fit).
    if (row.descriptors >= 64) {
      // Counts two descriptors for each connection: for 1024 that is 2 * 128 = 256, exactly a
      // quarter. The row of 16 is left out because its floor of 8 connections exceeds that share.
      EXPECT_LE(2 * limits.total, row.descriptors / 4);
    }
  }
}

}  // namespace
