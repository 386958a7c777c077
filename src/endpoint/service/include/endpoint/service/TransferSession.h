#pragma once
// The filter transfer of the endpoint service: a slot built cell by cell, or a signed envelope
// uploaded as bytes, held until the end of the transfer takes it for the device. One transfer at
// a time; every method may be called from several gRPC threads at once.
//
// A transfer belongs to the caller that began it (a name of its connection, see
// BaseRpcHandler): only that caller adds to it or ends it, so that a client cannot end another
// one's transfer half-done, nor mix its cells into it. A begin starts over whoever calls it; the
// caller whose transfer it ended is refused from then on. A transfer to which its caller sends
// nothing for the idle timeout ends, storing nothing: a client that went away leaves no half of
// a filter behind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <grpcpp/grpcpp.h>

#include "description/ServerInfo.h"
#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/filter_slot_info.pb.h"
#include "zio/endpoint/gain_delay.pb.h"
#include "zio/endpoint/utility_messages.pb.h"

class TransferSession {
 public:
  // The most bytes one transfer may hold, its cells and uploaded bytes together: counted as the
  // slot file holds them, so that what a transfer may bring is what the store reads back.
  static constexpr size_t kDefaultDataLimit = 64u << 20;
  // Room for the preamble that a slot file's writer puts before the encoded slot.
  static constexpr size_t kSlotFileHeaderBytes = 16;
  // The touched-sections mask has one bit per section.
  static constexpr int kMaxSections = 32;
  // Uploads of filter data that may run at once. Each holds a server thread while it waits for its
  // client, and the device takes one transfer at a time.
  static constexpr int kMaxUploads = 1;
  // An upload that brings no bytes for this long is ended, so that a client that went away, or
  // never meant to send, does not keep the place.
  static constexpr std::chrono::milliseconds kDefaultUploadIdleTimeout{10000};
  // An upload that runs longer than this is ended however it sends: the largest transfer takes
  // seconds on a local network, and a trickle of bytes must not keep the place for good.
  static constexpr std::chrono::milliseconds kDefaultUploadTimeLimit{120000};
  // An open transfer whose caller sends nothing for this long (and runs no upload) is ended. A
  // calibration tool sends its calls one after another; a client that was killed sends none.
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{30000};

  // The description gives a transferred section its disposition and filter type.
  explicit TransferSession(const ServerInfo& description);
  // Stops the watch over an idle transfer.
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  void setDataLimit(size_t bytes);
  // What the device's output stage applies of an input's gain and delay: at most maxGainDb, and
  // 0 to maxDelayMs. Unbounded (beyond being numbers) until set.
  void setGainDelayBounds(float maxGainDb, float maxDelayMs);

  // Opens a transfer of a slot with this information for caller; an open transfer is dropped
  // without reaching the device. The transfer cell stays for the caller that set it; another
  // caller's transfer starts without one.
  void begin(const zio::endpoint::SlotInfo& info, const std::string& caller);
  void setIdleTimeout(std::chrono::milliseconds timeout);
  // OK when caller may add to the open transfer (and it counts as the caller's sign of life);
  // FAILED_PRECONDITION when none is open or another caller began it.
  grpc::Status check(const std::string& caller);
  // The slot of the open transfer; null when none is open.
  std::shared_ptr<zio::endpoint::FilterSlot> slot();

  // Every call below acts for caller, on a transfer it began: FAILED_PRECONDITION otherwise, and
  // the open transfer stays as it was.

  // The position of the next cell (already checked against the description).
  grpc::Status setCell(const zio::endpoint::CellIndex& cell, const std::string& caller);
  // Adds a cell at the transfer cell, in the matrix of rate, and lets fill set its filter.
  // RESOURCE_EXHAUSTED when it would take the transfer beyond the limit; throws a grpc::Status (no
  // transfer, no cell) to refuse; INTERNAL when the cell is set already; INVALID_ARGUMENT naming
  // the cell when a value of its filter cannot play (not finite, or beyond the bounds of
  // proto/FilterValues.h) or the section does not play its kind. Nothing is stored when it is
  // refused.
  grpc::Status addCell(int rate, const std::function<void(zio::endpoint::FilterCell&)>& fill,
                       const std::string& caller);
  // The same for a common entry of the slot, refused alike for a value that cannot play.
  grpc::Status addCommon(const std::function<void(zio::endpoint::FilterCommon&)>& fill, const std::string& caller);
  grpc::Status addCrossover(int input, float frequency, const std::string& caller);
  // Sets the gain and delay of one input (its position in the slot's list) of a device with this
  // many channels; the inputs before it that were not set stay neutral. INVALID_ARGUMENT naming
  // the input for a value beyond the bounds, refused as a cell's value is.
  grpc::Status setInputGainDelay(const zio::endpoint::GainDelay& gainDelay, size_t channels, const std::string& caller);
  // Notes the refusal of a part of caller's open transfer (a cell, a common entry, a position, a
  // crossover, an input's gain and delay): the filter would play without it, so the end of the
  // transfer hands over nothing and answers the first refusal. Answers the status unchanged; OK,
  // and a refusal while no transfer of caller's is open, note nothing.
  grpc::Status refused(const grpc::Status& status, const std::string& caller);
  // Takes a place for an upload for as long as it runs; false when every place is taken.
  bool beginUpload();
  void endUpload();
  // The uploads that hold a place now.
  int uploadsInProgress() const { return m_uploads.load(); }
  void setUploadIdleTimeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds uploadIdleTimeout() const;
  void setUploadTimeLimit(std::chrono::milliseconds limit);
  std::chrono::milliseconds uploadTimeLimit() const;
  // Appends uploaded bytes; the chunk's offset must be the count received so far, and a transfer
  // must be open (FAILED_PRECONDITION otherwise, keeping nothing).
  grpc::Status appendData(const zio::endpoint::DataChunk& chunk, const std::string& caller);

  // What the end of a transfer hands over: the slot built, the bytes uploaded and bit s set for
  // each section s the transfer addressed.
  struct Ended {
    std::shared_ptr<zio::endpoint::FilterSlot> filter;
    std::string data;
    uint32_t touchedSections = 0;
  };
  // Ends the transfer of slot when checkCell accepts its transfer cell (null when none was set):
  // past the checks the transfer is over, whatever becomes of what it handed over. A transfer that
  // had a part refused (see refused) hands over nothing and ends "Filter transfer refused: " and
  // the first refusal, RESOURCE_EXHAUSTED for a part beyond the limit and INVALID_ARGUMENT for any
  // other; one whose slot file would be larger than the limit hands over nothing and ends
  // RESOURCE_EXHAUSTED.
  grpc::Status end(int slot, const std::string& caller,
                   const std::function<grpc::Status(const zio::endpoint::CellIndex*)>& checkCell, Ended& out);

 private:
  using Clock = std::chrono::steady_clock;
  // Call with m_mutex held. OK when caller began the open transfer, which then counts as alive.
  grpc::Status owned(const std::string& caller);
  // Call with m_mutex held: forgets the open transfer.
  void drop();
  // Ends an open transfer once it has been idle for the timeout.
  void watchIdle();
  // Call with m_mutex held.
  bool grow(size_t bytes);
  // The disposition and filter type of a section of the device.
  std::pair<zio::endpoint::SectionDisposition, zio::endpoint::FilterType> kindOf(int index) const;
  zio::endpoint::FilterSection& section(int index);
  // INVALID_ARGUMENT with text; the open transfer keeps the first such refusal.
  grpc::Status refuse(const std::string& text);
  // Throws the refusal (a grpc::Status) when no transfer is open or no transfer cell is set.
  void requireCell() const;
  // The new cell at the transfer cell in the matrix of rate; null when that cell is set already.
  zio::endpoint::FilterCell* addCellAt(int rate);

  const ServerInfo& m_description;
  // The slot exists while a transfer is open; the cell is the position of the next cell.
  std::mutex m_mutex;
  std::shared_ptr<zio::endpoint::FilterSlot> m_slot;
  std::shared_ptr<zio::endpoint::CellIndex> m_cell;
  uint32_t m_touchedSections = 0;
  std::string m_data;
  // The encoded sizes of the cells, commons and crossovers added to the open transfer.
  size_t m_contentBytes = 0;
  // What was refused of the open transfer for a value that cannot play: its end then stores
  // nothing.
  std::string m_refusal;
  grpc::StatusCode m_refusalCode = grpc::StatusCode::INVALID_ARGUMENT;
  size_t m_dataLimit = kDefaultDataLimit;
  float m_maxGainDb = std::numeric_limits<float>::infinity();
  float m_maxDelayMs = std::numeric_limits<float>::infinity();
  std::atomic<int> m_uploads{0};
  std::atomic<std::chrono::milliseconds::rep> m_uploadIdleTimeout{kDefaultUploadIdleTimeout.count()};
  std::atomic<std::chrono::milliseconds::rep> m_uploadTimeLimit{kDefaultUploadTimeLimit.count()};
  // Who began the open transfer, and when it last called.
  std::string m_owner;
  Clock::time_point m_lastCall;
  std::chrono::milliseconds m_idleTimeout{kDefaultIdleTimeout};
  bool m_stopping = false;
  std::condition_variable m_wake;
  std::thread m_watcher;
};
