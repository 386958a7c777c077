#pragma once
// A fixed number of places for a kind of call that a client can hold open, each holding one of the
// server's threads: a call takes a place for as long as it runs, and one that finds none is refused
// at once, so that calls held open never take the threads the other calls are served on.

#include <atomic>

namespace endpoint_detail {

class CallPlaces {
 public:
  // A place for as long as it lives; empty when every place was taken.
  class Place {
   public:
    explicit Place(CallPlaces* owner) : m_owner(owner) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (m_owner) m_owner->m_free.fetch_add(1);
    }
    explicit operator bool() const { return m_owner != nullptr; }

   private:
    CallPlaces* const m_owner;
  };

  explicit CallPlaces(int places) : m_free(places) {}

  Place take() {
    int free = m_free.load();
    while (free > 0) {
      if (m_free.compare_exchange_weak(free, free - 1)) return Place(this);
    }
    return Place(nullptr);
  }

 private:
  std::atomic<int> m_free;
};

}  // namespace endpoint_detail
