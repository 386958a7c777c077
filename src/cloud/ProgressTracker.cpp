/*
 * Maps the progress of nested steps onto one overall value. scale() opens a sub-range inside the
 * current one, rescale() completes it and opens the next, and descale() completes it and returns
 * to the outer range, whose width and start wait on two parallel stacks. The mutex is recursive
 * because methods holding it call others that lock it again. The free functions accept a null
 * tracker and then do nothing.
 */
#include "cloud/ProgressTracker.h"

#include <algorithm>

#include "cloud/Errors.h"

namespace datamodel {

ProgressTracker::ProgressTracker(float initialProgress) : m_progress(initialProgress) {}

void ProgressTracker::setProgress(float x) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_progress.store(std::min(std::min(x, 1.0f) * m_rangeWidth + m_rangeStart, 1.0f));
}

void ProgressTracker::setAbort(bool abort) { m_abort.store(abort); }

void ProgressTracker::setRelativeProgress(float x) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // A sub-range of zero width is complete already: nothing remains to move through.
  if (m_rangeWidth == 0.0f) return;
  // x is a share of what remains of the range: in the full range at 0.5, x = 0.5 leads to 0.75.
  const float reached = (m_progress.load() - m_rangeStart) / m_rangeWidth;
  m_progress.store(std::min((std::min(x, 1.0f) * (1.0f - reached) + reached) * m_rangeWidth + m_rangeStart, 1.0f));
}

const std::atomic<bool>& ProgressTracker::getAbort() const { return m_abort; }

const std::atomic<float>& ProgressTracker::getProgress() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_progress;
}

ProgressTracker& ProgressTracker::scale(float x) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_savedWidths.push_back(m_rangeWidth);
  m_savedStarts.push_back(m_rangeStart);
  const float p = m_progress.load();
  // x marks where the sub-range ends within the outer range, not how wide it is: at 0.2 in the
  // full range, scale(0.6) covers 0.2 to 0.6, a width of 0.4.
  m_rangeWidth = m_savedStarts.back() + x * m_savedWidths.back() - p;
  m_rangeStart = p;
  return *this;
}

void ProgressTracker::requireOpenRange() const {
  if (m_savedWidths.empty()) throw BadState("no progress sub-range is open");
}

ProgressTracker& ProgressTracker::rescale(float x) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  requireOpenRange();
  // Completing the current sub-range makes its end the start of the next: after 0.2 to 0.6,
  // rescale(0.9) covers 0.6 to 0.9.
  setProgress(1.0f);
  const float p = m_progress.load();
  m_rangeWidth = m_savedStarts.back() + x * m_savedWidths.back() - p;
  m_rangeStart = p;
  return *this;
}

void ProgressTracker::descale() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  requireOpenRange();
  setProgress(1.0f);
  m_rangeWidth = m_savedWidths.back();
  m_rangeStart = m_savedStarts.back();
  m_savedWidths.pop_back();
  m_savedStarts.pop_back();
}

// An abort request stays in force here; reset() clears it too.
void ProgressTracker::resetProgress(float x) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_savedWidths.clear();
  m_savedStarts.clear();
  m_rangeStart = 0.0f;
  m_rangeWidth = 1.0f;
  m_progress.store(x);
}

void ProgressTracker::reset(float x) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  resetProgress(x);
  m_abort.store(false);
}

void checkPT(const ProgressTracker* tracker) {
  if (tracker && tracker->getAbort().load()) throw Cancellation("operation aborted");
}

void setPT(ProgressTracker* tracker, float x) {
  if (tracker) tracker->setProgress(x);
}

void setRelativePT(ProgressTracker* tracker, float x) {
  if (tracker) tracker->setRelativeProgress(x);
}

void checkAndSetPT(ProgressTracker* tracker, float x) {
  checkPT(tracker);
  setPT(tracker, x);
}

void checkAndSetRelativePT(ProgressTracker* tracker, float x) {
  checkPT(tracker);
  setRelativePT(tracker, x);
}

ProgressTracker* scalePT(ProgressTracker* tracker, float x) { return tracker ? &tracker->scale(x) : nullptr; }

ProgressTracker* rescalePT(ProgressTracker* tracker, float x) { return tracker ? &tracker->rescale(x) : nullptr; }

void descalePT(ProgressTracker* tracker) {
  if (tracker) tracker->descale();
}

}  // namespace datamodel
