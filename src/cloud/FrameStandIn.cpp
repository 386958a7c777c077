/*
 * Supplies a uuid value type, a simple progress holder, a process-wide last-error text and a
 * mapping from HTTP status to result code. The mapping reports failures through error(), which
 * stores the text and hands the code back, so that a caller can record and return in one
 * statement. get_last_error() copies the text out later. One mutex guards the string, which is
 * shared by all threads and holds only the latest failure.
 */
#include "cloud/FrameStandIn.h"

#include <algorithm>
#include <cstring>

namespace datamodel {

Uuid::Uuid(const unsigned char* bytes) {
  if (bytes)
    std::memcpy(m_bytes, bytes, sizeof m_bytes);
  else
    std::memset(m_bytes, 0, sizeof m_bytes);
}

bool Uuid::operator==(const Uuid& other) const { return std::memcmp(m_bytes, other.m_bytes, sizeof m_bytes) == 0; }

bool Uuid::isNull() const {
  return std::all_of(std::begin(m_bytes), std::end(m_bytes), [](unsigned char b) { return b == 0; });
}

std::string Uuid::toDashedString() const {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    // Dashes go in front of bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[m_bytes[i] >> 4];
    text += digits[m_bytes[i] & 0x0f];
  }
  return text;
}

std::string Uuid::toRawString() const {
  // A null uuid becomes an empty string, not sixteen zero bytes; fromRawString() maps empty back
  // to null, so the round trip holds.
  if (isNull()) return {};
  return std::string(reinterpret_cast<const char*>(m_bytes), sizeof m_bytes);
}

Uuid Uuid::fromRawString(const std::string& raw) {
  if (raw.empty()) return Uuid(nullptr);
  if (raw.size() != 16)
    throw InvalidArgument("invalid uuid bytes, must have length of 16 bytes, got " + std::to_string(raw.size()));
  return Uuid(reinterpret_cast<const unsigned char*>(raw.data()));
}

void ProgressTracker::setProgress(float x) {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  m_progress.store(std::min(x, 1.0f));
}

const std::atomic<float>& ProgressTracker::getProgress() const {
  std::lock_guard<std::recursive_mutex> guard(m_mutex);
  return m_progress;
}

}  // namespace datamodel

namespace zc {
namespace {
std::mutex err_string_lock;
std::string err_string;
}  // namespace

int error(int code, const std::string& text) {
  std::lock_guard<std::mutex> guard(err_string_lock);
  loge(text);
  err_string = text;
  return code;
}

size_t get_last_error(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  std::lock_guard<std::mutex> guard(err_string_lock);
  std::strncpy(buffer, err_string.c_str(), size);
  // strncpy writes no terminator when the text fills the buffer. With size 4 and the text "abcdef"
  // the buffer ends up as "abc" and 3 is returned.
  buffer[size - 1] = '\0';
  return std::min(size - 1, err_string.size());
}

int http_code_to_zc_result(int status) {
  const std::string number = std::to_string(status);
  if (status < 100 || status > 599) return error(ZC_RESULT_THIRD_PARTY_ERROR, "got invalid http code " + number);
  if (status < 200) return error(ZC_RESULT_NON_EXISTENT, "server returned the unexpected info code " + number);
  if (status < 300) return ZC_RESULT_SUCCESS;
  if (status < 400) return error(ZC_RESULT_NON_EXISTENT, "server returned an unexpected redirect code " + number);
  if (status < 500) return error(ZC_RESULT_NON_EXISTENT, "server returned the unexpected code " + number);
  return error(ZC_RESULT_NETWORK_ERROR, "http server error " + number);
}

// The frame routes these to the application's sink; until it lands they go nowhere.
void loge(const std::string&) {}
void logw(const std::string&) {}
void logd(const std::string&) {}

}  // namespace zc
