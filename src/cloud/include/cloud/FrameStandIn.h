#pragma once
// Interim copies of the few pieces of the client frame that blob metadata and transfers use: the
// result codes, two error classes, the uuid value, the progress tracker, the last-error text and the
// HTTP status translation. Every name and number is the frame's own, so when the frame lands this
// header and FrameStandIn.cpp are deleted and the includes point at the frame's headers instead.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

extern "C" {
typedef enum zc_result_enum {
  ZC_RESULT_SUCCESS = 0,
  ZC_RESULT_GENERAL_ERROR = 1,
  ZC_RESULT_INVALID_ARGUMENT = 2,
  ZC_RESULT_BAD_STATE = 3,
  ZC_RESULT_TIMEOUT = 4,
  ZC_RESULT_CANCELLATION = 5,
  ZC_RESULT_NOT_READY = 6,
  ZC_RESULT_VERSION_ERROR = 8,
  ZC_RESULT_AUTH_ERROR = 9,
  ZC_RESULT_COLLISION = 10,
  ZC_RESULT_NON_EXISTENT = 11,
  ZC_RESULT_VALIDATION_FAILED = 13,
  ZC_RESULT_CALLBACK_ERROR = 15,
  ZC_RESULT_THIRD_PARTY_ERROR = 16,
  ZC_RESULT_NOT_IMPLEMENTED = 99,
  ZC_RESULT_NETWORK_ERROR = 1001,
} zc_result_enum;
}

namespace datamodel {

class ZolvaBaseError {
 public:
  ZolvaBaseError(int32_t code, std::string message) : code(code), message(std::move(message)) {}
  virtual ~ZolvaBaseError() = default;

  int32_t code;
  std::string message;
};

class InvalidArgument : public std::runtime_error, public ZolvaBaseError {
 public:
  explicit InvalidArgument(const std::string& text)
      : std::runtime_error(text), ZolvaBaseError(ZC_RESULT_INVALID_ARGUMENT, text) {}
};

class ThirdPartyError : public std::runtime_error, public ZolvaBaseError {
 public:
  explicit ThirdPartyError(const std::string& text)
      : std::runtime_error(text), ZolvaBaseError(ZC_RESULT_THIRD_PARTY_ERROR, text) {}
};

// A 16-byte identifier; byte i of the value is byte i of its raw form.
class Uuid {
 public:
  // A null pointer gives the null uuid.
  explicit Uuid(const unsigned char* bytes);

  bool operator==(const Uuid& other) const;
  bool operator!=(const Uuid& other) const { return !(*this == other); }
  bool isNull() const;
  std::string toDashedString() const;
  // 16 bytes, or the empty string for the null uuid.
  std::string toRawString() const;
  const unsigned char* getRawData() const { return m_bytes; }

  // 16 bytes give that uuid, the empty string the null uuid; other lengths throw InvalidArgument.
  static Uuid fromRawString(const std::string& raw);

 private:
  unsigned char m_bytes[16];
};

// Progress as a fraction from 0 to 1 and a cooperative abort flag, shared between a worker and the
// threads that watch or cancel it.
class ProgressTracker {
 public:
  explicit ProgressTracker(float initial) : m_progress(initial) {}
  virtual ~ProgressTracker() = default;
  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Capped at 1 from above only.
  virtual void setProgress(float x);
  virtual void setAbort(bool abort) { m_abort.store(abort); }
  virtual const std::atomic<bool>& getAbort() const { return m_abort; }
  const std::atomic<float>& getProgress() const;

 private:
  mutable std::recursive_mutex m_mutex;
  std::atomic<float> m_progress;
  std::atomic<bool> m_abort{false};
};

}  // namespace datamodel

namespace zc {

// Records the text as the last error and returns the code.
int error(int code, const std::string& text);
// Copies the last error text (NUL-filled, always terminated); returns the characters copied.
size_t get_last_error(char* buffer, size_t size);
// 2xx gives 0; every other status records its text as the last error and gives its code.
int http_code_to_zc_result(int status);
void loge(const std::string& text);
void logw(const std::string& text);
void logd(const std::string& text);

}  // namespace zc
