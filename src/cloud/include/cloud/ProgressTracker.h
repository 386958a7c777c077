#pragma once
// A thread-safe progress fraction with nested, scaled sub-ranges and an abort flag. A worker writes
// progress and polls the abort flag; other threads read the progress and may raise the flag.

#include <atomic>
#include <mutex>
#include <vector>

namespace datamodel {

class ProgressTracker {
 public:
  explicit ProgressTracker(float initialProgress = 0.0f);
  virtual ~ProgressTracker() = default;
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // The point x of the current sub-range (x and the result capped at 1).
  virtual void setProgress(float x);
  virtual void setAbort(bool abort);
  // Forward by the fraction x of what remains of the current sub-range.
  virtual void setRelativeProgress(float x);
  // Read access to the atomic flag; takes no lock.
  virtual const std::atomic<bool>& getAbort() const;

  // Waits for an update under way, then gives read access to the atomic progress.
  const std::atomic<float>& getProgress() const;
  // Opens a sub-range from the current progress up to the point x of the current sub-range.
  ProgressTracker& scale(float x);
  // Completes the current sub-range and opens the next one, up to the point x of the enclosing one.
  // Refused (datamodel::BadState, nothing changed) when no sub-range is open.
  ProgressTracker& rescale(float x);
  // Completes the current sub-range and returns to the enclosing one; refused like rescale.
  void descale();
  // Back to a single range [0, 1] at progress x; reset also clears the abort flag.
  void resetProgress(float x);
  void reset(float x);

 private:
  void requireOpenRange() const;

  mutable std::recursive_mutex m_mutex;
  float m_rangeStart = 0.0f;
  float m_rangeWidth = 1.0f;
  std::vector<float> m_savedWidths;
  std::vector<float> m_savedStarts;
  std::atomic<float> m_progress;
  std::atomic<bool> m_abort{false};
};

// The tracker's operations on a pointer that may be null (then they do nothing).
void checkPT(const ProgressTracker* tracker);  // throws datamodel::Cancellation when aborted
void setPT(ProgressTracker* tracker, float x);
void setRelativePT(ProgressTracker* tracker, float x);
void checkAndSetPT(ProgressTracker* tracker, float x);
void checkAndSetRelativePT(ProgressTracker* tracker, float x);
ProgressTracker* scalePT(ProgressTracker* tracker, float x);
ProgressTracker* rescalePT(ProgressTracker* tracker, float x);
void descalePT(ProgressTracker* tracker);

}  // namespace datamodel
