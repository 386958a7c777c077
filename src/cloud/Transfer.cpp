#include "cloud/Transfer.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <sys/mman.h>
#include <unistd.h>

#include <curl/curl.h>

namespace zc {
namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// Downloads into memory from this size on fault their mapping in ahead of the bytes, at most this
// far ahead: a slow or abandoned download does not hold memory it has not come near.
constexpr size_t kPrefaultFrom = size_t(8) << 20;
constexpr size_t kPrefaultAhead = size_t(32) << 20;

// How long one wait for network activity may last before the loop looks again; a cancel wakes it
// earlier.
constexpr int kPollMilliseconds = 1000;

std::string quoted_curl_text(CURLcode code) { return std::string("\"") + curl_easy_strerror(code) + "\""; }

const std::string& ca_override() {
  static const std::string pem = [] {
    const char* value = std::getenv("ZOLVA_CA_OVERRIDE");
    return std::string(value ? value : "");
  }();
  return pem;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return {};
  std::string result(text);
  curl_free(text);
  return result;
}

}  // namespace

std::string url_for_logs(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    std::string text = url_part(parsed.get(), CURLUPART_SCHEME) + "://" + url_part(parsed.get(), CURLUPART_HOST);
    const std::string port = url_part(parsed.get(), CURLUPART_PORT);
    if (!port.empty()) text += ":" + port;
    return text + url_part(parsed.get(), CURLUPART_PATH);
  }
  // Text that the parser refuses (too long, say) is cut by hand: no query, no fragment, no user part.
  std::string text = url.substr(0, url.find_first_of("?#"));
  const size_t authority = text.find("://");
  const size_t start = authority == std::string::npos ? 0 : authority + 3;
  const size_t at = text.find('@', start);
  if (at != std::string::npos && at < text.find('/', start)) text.erase(start, at + 1 - start);
  if (text.empty()) return "(unreadable url)";
  constexpr size_t kMaxShown = 256;
  return text.size() > kMaxShown ? text.substr(0, kMaxShown) + "..." : text;
}

void set_curl_platform_options(void* handle, const CurlOptionFailure& fail) {
  const std::string& pem = ca_override();
  if (pem.empty()) return;
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  const CURLcode code = curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_CAINFO_BLOB, &blob);
  if (code != CURLE_OK) fail(code, "failed to set the certificate authority");
}

Transfer::Transfer(std::string url, ZC_SYNC_DIRECTION direction, const ObjectMetadata& metadata)
    : m_metadata(metadata), m_url(std::move(url)), m_direction(direction) {}

Transfer::~Transfer() { stop(); }

void Transfer::stop() {
  cancel();
  if (m_task.valid()) m_task.wait();
}

const zc_sync_object* Transfer::checkout() const { return nullptr; }

int32_t Transfer::download_callback_impl(const char*, size_t count) { return static_cast<int32_t>(count); }

int32_t Transfer::upload_callback_impl(char*, size_t) { return -99; }

void Transfer::set_timeouts(const Timeouts& timeouts) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_started) throw datamodel::InvalidArgument("the time-outs of a started transfer can not change");
  m_timeouts = timeouts;
}

void Transfer::start() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_started || m_finished) throw datamodel::InvalidArgument("a transfer can only be started once");

  CURL* easy = curl_easy_init();
  if (!easy) throw datamodel::ThirdPartyError("failed to create libcurl handle");
  const CurlOptionFailure fail = [easy](int code, const std::string& message) {
    curl_easy_cleanup(easy);
    throw datamodel::ThirdPartyError(message + ", got libcurl error " + quoted_curl_text(static_cast<CURLcode>(code)));
  };
  const auto set = [&fail](CURLcode code, const std::string& message) {
    if (code != CURLE_OK) fail(code, message);
  };

  set_curl_platform_options(easy, fail);
  set(curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str()), "failed to set url " + url_for_logs(m_url));
  // The URL comes from a service: nothing but HTTPS, no redirects, no signals from a worker thread,
  // and a request that stalls ends instead of hanging.
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"), "failed to restrict the protocols");
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L), "failed to turn redirects off");
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), "failed to turn signals off");
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_timeouts.connect.count())),
      "failed to set the connect time-out");
  set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L), "failed to set the low-speed limit");
  set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_timeouts.stall.count())),
      "failed to set the low-speed time");
  if (m_direction == ZC_SYNC_DIRECTION_UPLOAD) {
    set(curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L), "failed to set upload option");
    set(curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Transfer::curl_upload_callback), "failed to set upload callback");
    set(curl_easy_setopt(easy, CURLOPT_READDATA, this), "failed to set upload callback data");
    set(curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(m_metadata.size())),
        "failed to set upload size (" + std::to_string(m_metadata.size()) + ")");
  }
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::curl_download_callback),
      "failed to set download callback");
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this), "failed to set download callback data");
  set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 512L * 1024), "failed to set the buffer size");

  try {
    m_task = std::async(std::launch::async, [this, easy] { run(easy); });
  } catch (...) {
    curl_easy_cleanup(easy);
    throw;
  }
  m_started = true;
}

void Transfer::cancel() {
  m_tracker.setAbort(true);
  std::lock_guard<std::mutex> guard(m_wake_lock);
  if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

void Transfer::wait() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_started) return;
  m_finished_signal.wait(lock, [this] { return m_finished; });
}

zc_sync_state Transfer::state() const {
  std::lock_guard<std::mutex> guard(m_lock);
  zc_sync_state state{};
  write_c_uuid(state.uuid, m_metadata.uuid());
  state.direction = m_direction;
  state.progress = m_tracker.getProgress();
  state.finished = m_finished;
  state.result = m_result;
  return state;
}

void Transfer::fail_locked(int32_t code) {
  m_tracker.setAbort(true);
  if (m_result == 0) m_result = code;
}

// Runs the request through a multi handle of its own rather than a blocking perform, so that a
// cancel ends it at once even while no data flows (connecting, or a server that went silent).
void Transfer::run(void* handle) {
  CURL* easy = static_cast<CURL*>(handle);
  int32_t code = ZC_RESULT_SUCCESS;
  bool cancelled = false;

  CURLM* multi = curl_multi_init();
  if (!multi || curl_multi_add_handle(multi, easy) != CURLM_OK) {
    code = error(ZC_RESULT_THIRD_PARTY_ERROR,
                 "transfer failed, with libcurl error " + quoted_curl_text(CURLE_OUT_OF_MEMORY));
  } else {
    {
      std::lock_guard<std::mutex> guard(m_wake_lock);
      m_multi = multi;
    }
    CURLcode outcome = CURLE_OK;
    bool done = false;
    while (!done) {
      if (m_tracker.getAbort()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode status = curl_multi_perform(multi, &running);
      if (status == CURLM_OK && running == 0) {
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued))
          if (message->msg == CURLMSG_DONE) outcome = message->data.result;
        done = true;
        break;
      }
      if (status == CURLM_OK) status = curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr);
      if (status != CURLM_OK) {
        code = error(ZC_RESULT_THIRD_PARTY_ERROR,
                     std::string("transfer failed, with libcurl error \"") + curl_multi_strerror(status) + "\"");
        break;
      }
    }
    {
      std::lock_guard<std::mutex> guard(m_wake_lock);
      m_multi = nullptr;
    }
    curl_multi_remove_handle(multi, easy);

    bool callback_failed;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      callback_failed = m_result != 0;
    }
    // A request that a callback or a cancel ended already has its result; libcurl's report of the
    // abort adds nothing.
    if (done && !callback_failed) {
      long status_code = 0;
      if (outcome != CURLE_OK) {
        // A body cut short of its Content-Length is a short object, like one shorter than its
        // metadata says, not a fault of the transfer machinery.
        const zc_result_enum failed = outcome == CURLE_OPERATION_TIMEDOUT ? ZC_RESULT_TIMEOUT
                                      : outcome == CURLE_PARTIAL_FILE     ? ZC_RESULT_VALIDATION_FAILED
                                                                          : ZC_RESULT_THIRD_PARTY_ERROR;
        code = error(failed, "transfer failed, with libcurl error " + quoted_curl_text(outcome));
      } else if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status_code) != CURLE_OK) {
        code = error(ZC_RESULT_THIRD_PARTY_ERROR, "failed to get libcurl status code");
      } else {
        code = http_code_to_zc_result(static_cast<int>(status_code));
      }
      if (code == ZC_RESULT_SUCCESS) {
        uint64_t counted;
        {
          std::lock_guard<std::mutex> guard(m_lock);
          counted = m_direction == ZC_SYNC_DIRECTION_UPLOAD ? m_bytes_sent : m_bytes_received;
        }
        // A response that ends early is no success: the object is not whole.
        if (counted != m_metadata.size())
          code = error(ZC_RESULT_VALIDATION_FAILED, "transfer of " + url_for_logs(m_url) + " ended after " +
                                                        std::to_string(counted) + " of " +
                                                        std::to_string(m_metadata.size()) + " bytes");
      }
    }
  }
  if (multi) curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);

  std::lock_guard<std::mutex> guard(m_lock);
  m_finished = true;
  if (m_result == 0) m_result = cancelled ? ZC_RESULT_CANCELLATION : code;
  if (m_result == 0) m_tracker.setProgress(1.0f);
  m_finished_signal.notify_all();
}

size_t Transfer::curl_download_callback(char* bytes, size_t size, size_t items, void* user) {
  return static_cast<Transfer*>(user)->on_download(bytes, size * items);
}

size_t Transfer::curl_upload_callback(char* buffer, size_t size, size_t items, void* user) {
  return static_cast<Transfer*>(user)->on_upload(buffer, size * items);
}

size_t Transfer::on_download(const char* bytes, size_t count) {
  if (m_tracker.getAbort()) {
    std::lock_guard<std::mutex> guard(m_lock);
    fail_locked(ZC_RESULT_CANCELLATION);
    return 0;
  }
  if (m_direction == ZC_SYNC_DIRECTION_DOWNLOAD) {
    // Bytes beyond the declared size never reach the kind: a caller's function may hold a buffer of
    // exactly that size.
    std::lock_guard<std::mutex> guard(m_lock);
    if (count > m_metadata.size() - m_bytes_received) {
      fail_locked(ZC_RESULT_VALIDATION_FAILED);
      return 0;
    }
  }
  int32_t n;
  try {
    n = download_callback_impl(bytes, count);
  } catch (...) {
    std::lock_guard<std::mutex> guard(m_lock);
    fail_locked(ZC_RESULT_GENERAL_ERROR);
    return 0;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  if (n < 0 && n != INT32_MIN) {
    fail_locked(-n);
    return 0;
  }
  if (n < 0 || static_cast<size_t>(n) != count) {
    fail_locked(ZC_RESULT_CALLBACK_ERROR);
    return 0;
  }
  m_bytes_received += count;
  if (m_direction == ZC_SYNC_DIRECTION_DOWNLOAD && m_metadata.size() > 0)
    m_tracker.setProgress(static_cast<float>(m_bytes_received) / static_cast<float>(m_metadata.size()));
  return count;
}

size_t Transfer::on_upload(char* buffer, size_t count) {
  if (m_tracker.getAbort()) {
    std::lock_guard<std::mutex> guard(m_lock);
    fail_locked(ZC_RESULT_CANCELLATION);
    return CURL_READFUNC_ABORT;
  }
  size_t n;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    n = static_cast<size_t>(std::min<uint64_t>(count, m_metadata.size() - m_bytes_sent));
  }
  int32_t r;
  try {
    r = upload_callback_impl(buffer, n);
  } catch (...) {
    std::lock_guard<std::mutex> guard(m_lock);
    fail_locked(ZC_RESULT_GENERAL_ERROR);
    return CURL_READFUNC_ABORT;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  if (r < 0 && r != INT32_MIN) {
    fail_locked(-r);
    return CURL_READFUNC_ABORT;
  }
  if (r < 0 || static_cast<size_t>(r) != n) {
    fail_locked(ZC_RESULT_CALLBACK_ERROR);
    return CURL_READFUNC_ABORT;
  }
  m_bytes_sent += n;
  if (m_direction == ZC_SYNC_DIRECTION_UPLOAD && m_metadata.size() > 0)
    m_tracker.setProgress(static_cast<float>(m_bytes_sent) / static_cast<float>(m_metadata.size()));
  return n;
}

DirectUploader::DirectUploader(std::string url, const ObjectMetadata& metadata, std::vector<char> bytes)
    : Transfer(std::move(url), ZC_SYNC_DIRECTION_UPLOAD, metadata), m_bytes(std::move(bytes)) {}

DirectUploader::~DirectUploader() { stop(); }

int32_t DirectUploader::upload_callback_impl(char* buffer, size_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (count > m_bytes.size() || m_position > m_bytes.size() - count) return -ZC_RESULT_INVALID_ARGUMENT;
  if (count > 0) std::memcpy(buffer, m_bytes.data() + m_position, count);
  m_position += count;
  return static_cast<int32_t>(count);
}

DirectDownloader::DirectDownloader(std::string url, const ObjectMetadata& metadata)
    : Transfer(std::move(url), ZC_SYNC_DIRECTION_DOWNLOAD, metadata), m_object(this->metadata().c_representation()) {}

DirectDownloader::~DirectDownloader() {
  stop();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stop_prefault = true;
  }
  m_prefault_signal.notify_all();
  if (m_prefaulter.joinable()) m_prefaulter.join();
  if (m_bytes) munmap(m_bytes, m_mapped);
}

// Fresh memory costs a page fault per page at its first write, and on a virtual machine that can
// cost more than receiving the bytes. Populating the mapping front to back on another thread takes
// those faults off the receiving thread, which mostly waits for the network. Populating never
// changes a page that is already there, so it may run while the bytes land.
void DirectDownloader::prefault(char* region, size_t size) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (size_t offset = 0; offset < size && !m_stop_prefault;) {
    if (offset >= m_received + kPrefaultAhead) {
      m_prefault_signal.wait(lock);
      continue;
    }
    lock.unlock();
    const bool populated = madvise(region + offset, std::min(kHugePage, size - offset), MADV_POPULATE_WRITE) == 0;
    lock.lock();
    if (!populated) return;  // a kernel without it: the pages fault in as the bytes land
    offset += kHugePage;
  }
}

int32_t DirectDownloader::download_callback_impl(const char* bytes, size_t count) {
  if (count == 0) return 0;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_bytes) {
    // The transfer hands over no more than the declared size, so one mapping of that size holds
    // the object. Large objects ask for huge pages: far fewer page faults while the bytes land.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = static_cast<size_t>(metadata().size());
    const size_t mapped = (size + page - 1) / page * page;
    void* region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) throw std::bad_alloc();
    if (mapped >= kHugePage) madvise(region, mapped, MADV_HUGEPAGE);
    m_bytes = static_cast<char*>(region);
    m_mapped = mapped;
    if (mapped >= kPrefaultFrom) {
      try {
        m_prefaulter = std::thread([this, region = m_bytes, mapped] { prefault(region, mapped); });
      } catch (const std::system_error&) {
        // No thread to spare: the pages fault in as the bytes land.
      }
    }
  }
  if (count > metadata().size() - m_received) return -ZC_RESULT_VALIDATION_FAILED;
  std::memcpy(m_bytes + m_received, bytes, count);
  m_received += count;
  if (m_prefaulter.joinable()) m_prefault_signal.notify_one();
  return static_cast<int32_t>(count);
}

const zc_sync_object* DirectDownloader::checkout() const {
  const zc_sync_state now = state();
  if (!now.finished || now.result != ZC_RESULT_SUCCESS) return nullptr;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_object.data) m_object.data = m_bytes;
  return &m_object;
}

CallbackUploader::CallbackUploader(std::string url, const ObjectMetadata& metadata, Function function, void* user)
    : Transfer(std::move(url), ZC_SYNC_DIRECTION_UPLOAD, metadata), m_function(function), m_user(user) {}

CallbackUploader::~CallbackUploader() { stop(); }

int32_t CallbackUploader::upload_callback_impl(char* buffer, size_t count) {
  return m_function(buffer, static_cast<int>(count), m_user);
}

CallbackDownloader::CallbackDownloader(std::string url, const ObjectMetadata& metadata, Function function, void* user)
    : Transfer(std::move(url), ZC_SYNC_DIRECTION_DOWNLOAD, metadata),
      m_function(function),
      m_user(user),
      m_object(this->metadata().c_representation()) {}

CallbackDownloader::~CallbackDownloader() { stop(); }

int32_t CallbackDownloader::download_callback_impl(const char* bytes, size_t count) {
  return m_function(bytes, static_cast<int>(count), m_user);
}

const zc_sync_object* CallbackDownloader::checkout() const {
  const zc_sync_state now = state();
  if (!now.finished || now.result != ZC_RESULT_SUCCESS) return nullptr;
  return &m_object;
}

}  // namespace zc
