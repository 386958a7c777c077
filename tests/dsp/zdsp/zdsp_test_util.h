// Helpers shared by the zdsp suites.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "zdsp/zdsp.h"

namespace zdsp_test {

// Builds a component in the library's two passes: alloc(allocator) runs against a measurer,
// then against the auto allocator made from it. The banks are freed with the object.
class TwoPass {
 public:
  TwoPass() = default;
  TwoPass(const TwoPass&) = delete;
  TwoPass& operator=(const TwoPass&) = delete;
  ~TwoPass() {
    if (m_built) zdsp_auto_allocator_free(&m_auto);
  }

  // Returns true when both passes left their allocator good; the error text is in error().
  template <typename F>
  bool build(F&& alloc, unsigned alignment = 0) {
    zdsp_allocator* measuring = zdsp_mem_measurer_init(&m_measurer, alignment);
    alloc(measuring);
    zdsp_mem_measurer_done(&m_measurer, false);
    if (!zdsp_allocator_good(measuring)) return fail(measuring);
    zdsp_allocator* carving = zdsp_auto_allocator_init(&m_measurer, &m_auto);
    m_built = true;
    alloc(carving);
    if (!zdsp_allocator_good(carving)) return fail(carving);
    return true;
  }

  const std::string& error() const { return m_error; }
  zdsp_mem_measurer& measurer() { return m_measurer; }
  zdsp_auto_allocator& automatic() { return m_auto; }

 private:
  bool fail(zdsp_allocator* a) {
    char text[ZDSP_ERROR_TEXT_SIZE];
    zdsp_allocator_get_last_error(a, text, sizeof text);
    m_error = text;
    return false;
  }

  zdsp_mem_measurer m_measurer{};
  zdsp_auto_allocator m_auto{};
  bool m_built = false;
  std::string m_error;
};

// n samples drawn evenly from [-amplitude, amplitude], the same for the same seed.
inline std::vector<float> randomSignal(std::size_t n, unsigned seed, float amplitude = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(rng);
  return v;
}

// Reads and clears the process-wide first-error text.
inline std::string takeLastError() {
  char text[ZDSP_ERROR_TEXT_SIZE];
  zdsp_allocator_get_last_error(nullptr, text, sizeof text);
  return text;
}

}  // namespace zdsp_test
