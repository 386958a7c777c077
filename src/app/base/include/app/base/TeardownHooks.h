#pragma once
// Work the application model does when it is torn down for parts of the application that it cannot
// see (the model sits below the views, yet empties their image cache). Parts register a step; the
// model runs them all at its tear-down, on the message thread.

#include <functional>
#include <string>

namespace teardown {

// Undoes its registration when destroyed.
class Registration {
 public:
  Registration() = default;
  explicit Registration(int id) : m_id(id) {}
  Registration(Registration&& other) noexcept : m_id(other.m_id) { other.m_id = 0; }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  int m_id = 0;
};

// Registers a step under a name (for the log). An empty function registers nothing.
[[nodiscard]] Registration addStep(std::string name, std::function<void()> step);

// Runs every registered step, oldest first. A step that throws is logged as an ERROR and the
// others still run. Steps stay registered: a second model's tear-down runs them again.
void runSteps();

}  // namespace teardown
