#include "app/base/TeardownHooks.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "log/log.h"

namespace teardown {
namespace {

struct Entry {
  int id;
  std::string name;
  std::function<void()> step;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
  int nextId = 1;
};

// Built on first use, so a registration made while other static objects start finds it ready and
// it outlives every registration made after it.
Registry& registry() {
  static Registry instance;
  return instance;
}

void remove(int id) {
  if (id == 0) return;
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->id == id) {
      r.entries.erase(it);
      return;
    }
  }
}

}  // namespace

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    remove(m_id);
    m_id = other.m_id;
    other.m_id = 0;
  }
  return *this;
}

Registration::~Registration() { remove(m_id); }

Registration addStep(std::string name, std::function<void()> step) {
  if (!step) return Registration();
  auto& r = registry();
  std::lock_guard<std::mutex> guard(r.mutex);
  const int id = r.nextId++;
  r.entries.push_back(Entry{id, std::move(name), std::move(step)});
  return Registration(id);
}

void runSteps() {
  std::vector<Entry> steps;
  {
    // Run outside the lock: a step may register or unregister others.
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    steps = r.entries;
  }
  for (const auto& entry : steps) {
    try {
      entry.step();
    } catch (const std::exception& e) {
      ZLOGS_ERROR("Tear-down step '" << entry.name << "' failed: " << e.what());
    } catch (...) {
      ZLOGS_ERROR("Tear-down step '" << entry.name << "' failed");
    }
  }
}

}  // namespace teardown
