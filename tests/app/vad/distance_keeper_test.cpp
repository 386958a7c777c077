#include "vad/DistanceKeeper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vad::DistanceKeeper;
using vad::DistanceLook;
using vad::WriterTurn;

constexpr int Q = 1024;          // the graph's quantum
constexpr int D = 2048 + 2 * Q;  // a working distance, by a cycle's end

// One pull's look: the distance the pull sees and the writer's turn; the frames the keeper should
// move the reader by (0: stay).
struct Step {
  std::int64_t distance;
  WriterTurn writer;
  std::int64_t move;
};

constexpr WriterTurn W = WriterTurn::Wrote;
constexpr WriterTurn U = WriterTurn::Due;
constexpr WriterTurn S = WriterTurn::Stalled;
constexpr WriterTurn X = WriterTurn::Unknown;

// Steps after the working distance D was learned (two agreeing looks).
struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Step> repeat(int n, Step step) { return std::vector<Step>(std::size_t(n), step); }

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(DistanceKeeper, MovesTheReaderBackToTheDistanceItStartedWithAndOnlyThere) {
  const std::vector<Case> cases = {
      {"steady, writer first", repeat(50, {D, W, 0})},
      {"steady, the order changing every cycle: the distance by the cycle's end never moves",
       join({repeat(3, {D, W, 0}), repeat(3, {D - Q, U, 0}), {{D, W, 0}, {D - Q, U, 0}, {D, W, 0}, {D - Q, U, 0}}})},
      {"one look misjudges the writer's turn: stays",
       join({repeat(3, {D, W, 0}), {{D - Q, W, 0}}, repeat(3, {D, W, 0}), {{D, U, 0}}, repeat(5, {D, W, 0})})},
      {"misjudged three times in a row: stays", join({repeat(3, {D - Q, W, 0}), repeat(5, {D, W, 0})})},
      {"reader missed a cycle: a quantum further behind for good, moved forward by it on the fourth pull",
       join({repeat(3, {D + Q, W, 0}), {{D + Q, W, Q}}, repeat(10, {D, W, 0})})},
      {"reader missed a cycle, seen in either order",
       join({{{D + Q, W, 0}, {D, U, 0}, {D + Q, W, 0}, {D, U, Q}}, repeat(4, {D - Q, U, 0}), repeat(4, {D, W, 0})})},
      {"a 25 ms stall (two cycles at 48 kHz): moved on the second pull after it",
       join({{{D + 2 * Q, W, 0}, {D + 2 * Q, W, 2 * Q}}, repeat(8, {D, W, 0})})},
      {"a 150 ms stall at 96 kHz: 14 cycles, moved on the second pull",
       join({{{D + 13 * Q, U, 0}, {D + 13 * Q, U, 14 * Q}}, repeat(8, {D - Q, U, 0})})},
      {"a stall whose first look misjudges the turn: moved once two looks agree",
       join({{{D + 2 * Q, W, 0}, {D + 2 * Q, U, 0}, {D + 3 * Q, W, 3 * Q}}, repeat(4, {D, W, 0})})},
      {"two stalls add nothing up: each is moved back",
       join({{{D + 2 * Q, W, 0}, {D + 2 * Q, W, 2 * Q}}, repeat(4, {D, W, 0}), {{D + Q, W, 0}},
             repeat(2, {D + Q, W, 0}), {{D + Q, W, Q}}, repeat(4, {D, W, 0})})},
      {"reader ran twice in a cycle: a quantum nearer, moved back by it",
       join({{{D - Q, S, 0}}, repeat(3, {D - Q, W, 0}), {{D - Q, W, -Q}}, repeat(4, {D, W, 0})})},
      {"writer stands still four cycles and makes them up with silence: nothing moves",
       join({repeat(4, {D - Q, S, 0}), {{D - 2 * Q, S, 0}, {D - 3 * Q, S, 0}, {D - 4 * Q, S, 0}},
             repeat(8, {D, W, 0})})},
      {"writer stands still 100 ms (the reader passes it) and makes it up: nothing moves",
       join({{{D - 5 * Q, S, 0}, {D - 6 * Q, S, 0}, {-3 * Q, S, 0}, {-4 * Q, S, 0}}, repeat(8, {D, W, 0})})},
      {"writer lost two cycles for good: moved back by them",
       join({repeat(2, {D - Q, S, 0}), {{D - 2 * Q, W, 0}, {D - 2 * Q, W, -2 * Q}}, repeat(4, {D, W, 0})})},
      {"a writer's clock slower by 1/16: moved back each time it is half a quantum off for four pulls",
       [] {
         std::vector<Step> steps;
         std::int64_t d = D;
         int since = 0;
         for (int i = 0; i < 40; ++i) {
           d -= Q / 16;
           since = 2 * (D - d) >= Q ? since + 1 : 0;
           const std::int64_t move = since == 4 ? d - D : 0;
           steps.push_back({d, W, move});
           if (move != 0) {
             d = D;
             since = 0;
           }
         }
         return steps;
       }()},
      {"a reader pulling half a cycle twice per writer's cycle: the second pull of each is left out",
       join({{{D, W, 0}, {D - Q / 2, S, 0}}, {{D + Q, W, 0}, {D + Q / 2, S, 0}}, {{D + Q, W, 0}, {D + Q / 2, S, 0}},
             {{D + Q, W, 0}, {D + Q / 2, S, 0}}, {{D + Q, W, Q}, {D - Q / 2, S, 0}}, {{D, W, 0}, {D - Q / 2, S, 0}}})},
      {"a quantum behind while the writer runs half a cycle late every other cycle (its turn unknown then): "
       "moved on the fourth judged look",
       join({{{D, U, 0}, {D, X, 0}, {D, U, 0}, {D, X, 0}, {D, X, 0}, {D, U, 0}, {D, X, 0}, {D, U, Q}},
             repeat(4, {D - Q, U, 0}), repeat(4, {D - Q, X, 0})})},
      {"one misjudged look, then unknown turns for longer than they keep it: stays",
       join({{{D - Q, W, 0}}, repeat(9, {D, X, 0}), repeat(3, {D - Q, W, 0}), repeat(4, {D, W, 0})})},
      {"a writer without stamps: the order's quantum is never moved, two quanta are",
       join({repeat(3, {D, X, 0}), repeat(3, {D - Q, X, 0}), {{D + 2 * Q, X, 0}, {D + 2 * Q, X, 2 * Q}},
             repeat(4, {D, X, 0})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DistanceKeeper keeper;
    EXPECT_EQ(keeper.look({D, W, Q}), 0);
    EXPECT_FALSE(keeper.learned());
    EXPECT_EQ(keeper.look({D, W, Q}), 0);
    ASSERT_TRUE(keeper.learned());
    EXPECT_EQ(keeper.workingDistance(), D);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(keeper.look({s.distance, s.writer, Q}), s.move) << "pull " << i;
    }
    EXPECT_EQ(keeper.workingDistance(), D);
  }
}

// The working distance is the one measured after each start, wherever the start happened to land
// (a writer stamping or not, first or second in the cycle), and a start that the reader moves
// itself before it sounds keeps its working distance nearer by as much.
TEST(DistanceKeeper, LearnsTheWorkingDistanceFromTwoAgreeingLooksAfterEachStart) {
  struct Learn {
    const char* name;
    std::vector<Step> looks;  // until learned; move is unused
    std::int64_t working;
  };
  const std::vector<Learn> cases = {
      {"writer first", {{D, W, 0}, {D, W, 0}}, D},
      {"writer second: counted to the cycle's end", {{D - Q, U, 0}, {D - Q, U, 0}}, D},
      {"a quantum nearer than meant is kept as it is", {{D - Q, W, 0}, {D - Q, W, 0}}, D - Q},
      {"looks that disagree are not taken", {{D, W, 0}, {D + Q, W, 0}, {D, W, 0}, {D, W, 0}}, D},
      {"a stalled writer's looks are left out", {{D, W, 0}, {D - Q, S, 0}, {D, W, 0}}, D},
      {"without stamps", {{D - Q, X, 0}, {D - Q, X, 0}}, D - Q},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DistanceKeeper keeper;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_FALSE(keeper.learned()) << "look " << i;
      EXPECT_EQ(keeper.look({c.looks[i].distance, c.looks[i].writer, Q}), 0);
    }
    ASSERT_TRUE(keeper.learned());
    EXPECT_EQ(keeper.workingDistance(), c.working);
    keeper.moved(Q / 2);
    EXPECT_EQ(keeper.workingDistance(), c.working - Q / 2);
    keeper.restart();
    EXPECT_FALSE(keeper.learned());
    EXPECT_EQ(keeper.workingDistance(), 0);
  }
}

// A start is meant to land at a fresh start's distance. One that the writer left further off (it
// stood still through a change of the graph's rate, then made up the cycles with silence after the
// reader had placed itself) goes there once learned, or the latency would grow with each change for
// the rest of the session; within a quantum of it (the writer's turn misjudged) it stays as learned.
TEST(DistanceKeeper, AStartMoreThanAQuantumOffTheMeantDistanceGoesThereOnceLearned) {
  struct Start {
    const char* name;
    std::vector<Step> looks;  // until learned: the last one's move is the keeper's answer
    std::int64_t meant;       // 0: none given
    std::int64_t working;
  };
  const std::vector<Start> cases = {
      {"on the meant distance", {{D, W, 0}, {D, W, 0}}, D, D},
      {"a quantum further: the turn misjudged, kept", {{D + Q, W, 0}, {D + Q, W, 0}}, D, D + Q},
      {"a quantum nearer: kept", {{D - Q, W, 0}, {D - Q, W, 0}}, D, D - Q},
      {"five quanta further after a rate trip: moved forward by them",
       {{D + 5 * Q, W, 0}, {D + 5 * Q, W, 5 * Q}},
       D,
       D},
      {"the same seen in either order", {{D + 4 * Q, U, 0}, {D + 5 * Q, W, 5 * Q}}, D, D},
      {"a quantum and a half further: moved", {{D + 3 * Q / 2, W, 0}, {D + 3 * Q / 2, W, 3 * Q / 2}}, D, D},
      {"three quanta nearer: moved back", {{D - 3 * Q, W, 0}, {D - 3 * Q, W, -3 * Q}}, D, D},
      {"the writer still making up its cycles: taken once two looks agree",
       {{D + 2 * Q, W, 0}, {D + 4 * Q, W, 0}, {D + 5 * Q, W, 0}, {D + 5 * Q, W, 5 * Q}},
       D,
       D},
      {"nothing meant: kept wherever it landed", {{D + 5 * Q, W, 0}, {D + 5 * Q, W, 0}}, 0, D + 5 * Q},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DistanceKeeper keeper;
    for (std::size_t i = 0; i < c.looks.size(); ++i) {
      EXPECT_FALSE(keeper.learned()) << "look " << i;
      EXPECT_EQ(keeper.look({c.looks[i].distance, c.looks[i].writer, Q, c.meant}), c.looks[i].move) << "look " << i;
    }
    ASSERT_TRUE(keeper.learned());
    EXPECT_EQ(keeper.workingDistance(), c.working);
    // Where the move put the reader, it stays.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(keeper.look({c.working, W, Q, c.meant}), 0) << "pull " << i;
    EXPECT_EQ(keeper.workingDistance(), c.working);
  }
}

}  // namespace
