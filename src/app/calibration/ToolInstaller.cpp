/*
 * Downloads the calibration tool's installer archive, checks its signature, unpacks it into a
 * private temporary folder and runs the installer from there. start() launches one worker thread,
 * whose run() takes these steps in order and ends at the first one that throws. The worker, the
 * callers of running() and progress(), and the final callback on the message thread meet in the
 * Shared block, whose mutex guards everything but the atomic cancel flag. The destructor raises
 * that flag, which the transfer and the wait for the installer poll, and then joins the worker.
 */
#include "app/calibration/ToolInstaller.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <vector>

#include "core/ChildEnvironment.h"
#include "log/log.h"

namespace calibration {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDefaultUrl = "https://downloads.zolva.invalid/public/belmot/release/macos/zolvaharth-latest.zip";
constexpr const char* kArchiveName = "zolvaharth-latest.zip";
constexpr const char* kBuiltInKey = "6bceeda750b88337aa9a8dcb6c60f28db219ad9d48eab3222d24db9507792a9b";
const char* const kInstallerArguments[] = {"--accept-licenses", "--accept-messages", "--confirm-command", "install"};
constexpr int kMaxRedirects = 5;
// Far above the 64 bytes a signature has; verifySignature() insists on the exact length
// afterwards, so this bound just stops a long reply from filling memory.
constexpr std::int64_t kMaxSignatureBytes = 4096;

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Two digits make one byte, so the text must be exactly twice the key's length. With no ignore
// list, a space or colon between digits is refused too.
bool parseKey(const std::string& text, PublicKey& key) {
  if (text.size() != key.size() * 2) return false;
  size_t length = 0;
  return sodium_hex2bin(key.data(), key.size(), text.c_str(), text.size(), nullptr, &length, nullptr) == 0 &&
         length == key.size();
}

// Throws with the reason a step failed; the attempt then ends as failed with that text.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Removes the private folder however the attempt ends.
struct FolderGuard {
  // Stays empty until mkdtemp has made the folder, so a failure before that removes nothing.
  fs::path path;
  ~FolderGuard() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// "30 s", or "500 ms" for a time that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds time) {
  const auto ms = time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string lowerCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Scheme and host of an address, through curl's own parser (the one the transfer will use).
bool splitUrl(const std::string& url, std::string& scheme, std::string& host) {
  // With no flags curl guesses no scheme, so "host/a.zip" fails here instead of being read as
  // http. The parts curl_url_get returns belong to the caller and are released with curl_free.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = lowerCase(part);
    curl_free(part);
  } else {
    ok = false;
  }
  // No host (a "file:" address) leaves the host empty; the scheme decides then.
  part = nullptr;
  if (ok && curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return ok;
}

// HTTPS anywhere, plain HTTP only where nothing leaves the machine.
void checkAddress(const std::string& url, const char* what) {
  // Applied by run() before a folder exists and by once() before every request, so a redirect's
  // target passes through it as well.
  std::string scheme, host;
  if (!splitUrl(url, scheme, host)) throw Refusal(std::string(what) + " address is not a valid URL: " + url);
  if (scheme == "https") return;
  if (scheme == "http" && isLoopbackHost(host)) return;
  if (scheme == "http") throw Refusal(std::string(what) + " address uses plain HTTP to a remote host: " + url);
  throw Refusal(std::string(what) + " address is neither HTTPS nor HTTP: " + url);
}

std::string temporaryBase(const std::string& chosen) {
  if (!chosen.empty()) return chosen;
  std::string tmp = envText("TMPDIR");
  return tmp.empty() || tmp[0] != '/' ? std::string("/tmp") : tmp;
}

// An entry name that stays inside the folder it is unpacked into: relative, no "..", no drive.
bool entryStaysInside(const juce::String& name, std::string& why) {
  std::string text = name.toStdString();
  if (text.empty()) {
    why = "an entry has no name";
    return false;
  }
  if (text[0] == '/' || text[0] == '\\' || (text.size() > 1 && text[1] == ':')) {
    why = "the entry \"" + text + "\" has an absolute path";
    return false;
  }
  size_t start = 0;
  while (start <= text.size()) {
    // Both separators split the name, since unpack() later turns a backslash into a slash.
    // "a/../b" is cut into "a", ".." and "b" and refused at the second part; "a..b" is one part
    // and passes.
    size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, "..") == 0 && end - start == 2) {
      why = "the entry \"" + text + "\" leaves the archive's folder";
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string downloadUrl() {
  std::string url = envText("ZHP_CALIBRATION_TOOL_URL");
  return url.empty() ? std::string(kDefaultUrl) : url;
}

// True just when the variable holds an address: downloadUrl() has a default, but that default
// alone makes no offer.
bool downloadOffered() { return !envText("ZHP_CALIBRATION_TOOL_URL").empty(); }

std::string installFolder() {
  std::string data = envText("XDG_DATA_HOME");
  // Relative values are to be ignored.
  if (data.empty() || data[0] != '/') {
    std::string home = envText("HOME");
    if (home.empty()) {
      // Without HOME the password database names the home folder; the entry lies in storage the C
      // library may reuse, so its text is copied at once.
      if (const passwd* entry = getpwuid(getuid())) home = entry->pw_dir;
    }
    data = home + "/.local/share";
  }
  return data + "/zolva/harth/";
}

// The variable wins over the setting, and the setting over the built-in key. The first one that
// holds text decides: a malformed one is reported by its source and never falls through to the
// next.
bool signingKey(const std::string& settingText, PublicKey& key, std::string& why) {
  std::string text = envText("ZHP_CALIBRATION_TOOL_KEY");
  const char* source = "ZHP_CALIBRATION_TOOL_KEY";
  if (text.empty()) {
    text = settingText;
    source = "the calibration tool key setting";
  }
  if (text.empty()) {
    text = kBuiltInKey;
    source = "the built-in calibration tool key";
  }
  if (parseKey(text, key)) return true;
  why = std::string(source) + " is not a key of 64 hexadecimal digits";
  return false;
}

bool isLoopbackHost(const std::string& hostText) {
  std::string host = lowerCase(hostText);
  // curl gives an IPv6 host with its brackets, so "[::1]" is stripped to "::1" for inet_pton.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string progressText(const Progress& progress, int& spinnerCount) {
  switch (progress.phase) {
    case Progress::Phase::idle:
    case Progress::Phase::connecting:
      return {};
    case Progress::Phase::downloading: {
      spinnerCount = 0;
      if (progress.total <= 0) return "Downloading...";
      // Cuts after two decimals without rounding: 1 of 3 bytes gives "33.333333", the point is at
      // 2, and five characters leave "33.33".
      std::string number = std::to_string(double(progress.received) / double(progress.total) * 100.0);
      auto point = number.find('.');
      number = point == std::string::npos ? number.substr(0, 2) : number.substr(0, point + 3);
      return "Downloading... " + number + "%";
    }
    case Progress::Phase::installing: {
      // A round takes twenty calls, with the caller keeping the count between them: 1 to 5 show
      // the backslash, 6 to 10 "|", 11 to 15 "/", 16 to 19 "-", and 20 wraps to 0, the backslash
      // again.
      int c = ++spinnerCount % 20;
      const char* spinner = c <= 5 ? "\\" : c <= 10 ? "|" : c <= 15 ? "/" : "-";
      return std::string("Installing... ") + spinner;
    }
    case Progress::Phase::succeeded:
      return "Successfully installed, starting Zolva Harth calibration tool...";
    case Progress::Phase::failed:
      return progress.error.empty() ? std::string("Error occured during download")
                                    : "Error occured during download: " + progress.error;
  }
  return {};
}

// Held by shared_ptr so that the message posted at the end of run() can keep a weak reference: if
// the installer is destroyed before the message arrives, the lock fails and nothing is called.
struct ToolInstaller::Shared {
  mutable std::mutex mutex;
  Progress progress;
  bool running = false;
  Finished finished;
  // Atomic because curl's callbacks and the waiting loops read it without the mutex. Once raised
  // it stays raised, which suits its one writer, the destructor.
  std::atomic<bool> cancelled{false};

  void set(Progress::Phase phase) {
    std::lock_guard<std::mutex> guard(mutex);
    progress.phase = phase;
  }
};

namespace {

// One GET through curl's multi interface, so that a cancellation is seen within a poll period even
// while the server says nothing. Redirects are followed by hand, to HTTPS only.
class Fetch {
 public:
  using Sink = std::function<void(const char* data, size_t size)>;
  using Counters = std::function<void(std::int64_t received, std::int64_t total)>;

  Fetch(const std::atomic<bool>& cancelled, const ToolInstaller::Options& options)
      : m_cancelled(cancelled), m_options(options) {}

  // Asks again for each hop until a 200 arrives. The cap counts afresh for every request, and
  // onData() drops the bodies of other answers, so the sink sees bytes of the final answer only.
  void get(std::string url, const char* what, std::int64_t cap, const Sink& sink, const Counters& counters) {
    for (int redirects = 0;; ++redirects) {
      long status = once(url, what, cap, sink, counters);
      if (status == 200) return;
      if (status >= 300 && status < 400 && !m_location.empty()) {
        if (redirects >= kMaxRedirects) throw Refusal(std::string(what) + ": too many redirects");
        // A redirect must lead to HTTPS even from a loopback HTTP server, which is stricter than
        // checkAddress() is for the first address. curl has already made the location absolute.
        std::string scheme, host;
        if (!splitUrl(m_location, scheme, host) || scheme != "https")
          throw Refusal(std::string(what) + ": the server redirected to " + m_location + ", which is not HTTPS");
        url = m_location;
        continue;
      }
      throw Refusal(std::string(what) + ": the server answered HTTP status " + std::to_string(status));
    }
  }

 private:
  struct Call {
    Fetch* self;
    CURL* easy;
    std::int64_t cap;
    std::int64_t received = 0;
    long status = 0;
    bool tooBig = false;
    const Sink* sink;
    const Counters* counters;
    // An exception must not cross curl's C code, so its text is kept here and thrown again by
    // once().
    std::string sinkError;
  };

  static size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* call = static_cast<Call*>(user);
    size_t bytes = size * count;
    if (call->status == 0) curl_easy_getinfo(call->easy, CURLINFO_RESPONSE_CODE, &call->status);
    if (call->status != 200) return bytes;  // a redirect's or an error's body: not the file
    // Checked before the sink runs, so no byte past the cap is stored: with a cap of 4096 and 4000
    // received, a block of 97 is refused whole.
    if (call->received + std::int64_t(bytes) > call->cap) {
      call->tooBig = true;
      return 0;
    }
    try {
      (*call->sink)(data, bytes);
    } catch (const std::exception& e) {
      call->sinkError = e.what();
      return 0;
    }
    call->received += std::int64_t(bytes);
    return bytes;
  }

  static int onProgress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
    auto* call = static_cast<Call*>(user);
    if (call->self->m_cancelled.load()) return 1;
    if (call->status == 200 && *call->counters) (*call->counters)(call->received, total > 0 ? total : -1);
    return 0;
  }

  long once(const std::string& url, const char* what, std::int64_t cap, const Sink& sink, const Counters& counters) {
    checkAddress(url, what);
    // Cleared so that a reply without a location cannot be followed with the previous hop's.
    m_location.clear();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    if (!easy || !multi) throw Refusal("the transfer could not be set up");
    Call call{this, easy.get(), cap, 0, 0, false, &sink, &counters, {}};
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Narrows curl to the two schemes checkAddress() lets through. Redirects are left to get(),
    // which checks each target first.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(m_options.connectTimeout.count()));
    // Acts when the server declares a length; onData() counts the bytes for a reply that declares
    // none.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(cap));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Fetch::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &call);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Fetch::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &call);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
    curl_multi_add_handle(multi.get(), e);

    CURLcode result = CURLE_OK;
    // The rate is measured over whole windows: a server that sends a trickle to keep the
    // connection alive is ended like one that sends nothing.
    auto windowStart = std::chrono::steady_clock::now();
    std::int64_t windowBytes = 0;
    bool stalled = false;
    for (;;) {
      if (m_cancelled.load()) break;
      const auto now = std::chrono::steady_clock::now();
      if (now - windowStart >= m_options.slowWindow) {
        // With 1000 bytes a second and a window of 30000 ms, 30000 bytes must arrive in each
        // window. Time spent connecting counts too, as the first window opens before the transfer
        // starts.
        const std::int64_t wanted = m_options.minBytesPerSecond * m_options.slowWindow.count() / 1000;
        if (call.received - windowBytes < wanted) {
          stalled = true;
          break;
        }
        windowStart = now;
        windowBytes = call.received;
      }
      int active = 0;
      if (curl_multi_perform(multi.get(), &active) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (active == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      // Sleeps until the socket has something or 100 ms pass, which bounds how long a cancellation
      // goes unseen here.
      curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), e);
    // The order of these checks picks the reason told: a cancellation, a body past the cap or a
    // sink's error may also surface as a general curl error, so they come before curl's own text.
    if (m_cancelled.load()) throw Refusal("cancelled");
    if (stalled)
      throw Refusal(std::string(what) + ": the download stalled (fewer than " +
                    std::to_string(m_options.minBytesPerSecond) + " bytes a second over " +
                    durationText(m_options.slowWindow) + ") and was stopped");
    if (call.tooBig || result == CURLE_FILESIZE_EXCEEDED)
      throw Refusal(std::string(what) + " is larger than " + std::to_string(cap) + " bytes");
    if (!call.sinkError.empty()) throw Refusal(std::string(what) + ": " + call.sinkError);
    if (result != CURLE_OK)
      throw Refusal(std::string(what) + ": " + (errorText[0] != 0 ? errorText : curl_easy_strerror(result)));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      // The string belongs to the easy handle, which is freed on return, so it is copied into
      // m_location.
      char* location = nullptr;
      if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
        m_location = location;
    }
    if (status == 200 && counters) counters(call.received, call.received);
    return status;
  }

  const std::atomic<bool>& m_cancelled;
  const ToolInstaller::Options& m_options;
  std::string m_location;
};

void verifySignature(const fs::path& archive, const std::string& signature, const PublicKey& key) {
  if (signature.size() != crypto_sign_BYTES)
    throw Refusal("the signature has " + std::to_string(signature.size()) + " bytes, not " +
                  std::to_string(crypto_sign_BYTES));
  // The multi-part interface hashes the file piece by piece, so the archive never has to fit in
  // memory. It checks a prehashed signature: one made over the file by the single-call
  // crypto_sign_detached() does not verify here.
  crypto_sign_state state;
  crypto_sign_init(&state);
  std::ifstream in(archive, std::ios::binary);
  if (!in) throw Refusal("the downloaded archive cannot be read");
  std::vector<char> buffer(1 << 16);
  while (in) {
    // The last read usually comes up short and sets the fail bit, yet its bytes count, so gcount()
    // decides and not the stream's state.
    in.read(buffer.data(), std::streamsize(buffer.size()));
    if (in.gcount() > 0)
      crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                         static_cast<unsigned long long>(in.gcount()));
  }
  if (in.bad()) throw Refusal("the downloaded archive cannot be read");
  if (crypto_sign_final_verify(&state, reinterpret_cast<const unsigned char*>(signature.data()), key.data()) != 0)
    throw Refusal("the archive's signature does not match the calibration tool key");
}

// Writes one file entry, counting what it really inflates to against the bytes left.
void unpackFile(juce::ZipFile& zip, int index, const juce::File& target, std::int64_t& left, std::int64_t limit) {
  const std::string name = zip.getEntry(index)->filename.toStdString();
  std::unique_ptr<juce::InputStream> in(zip.createStreamForEntry(index));
  if (!in) throw Refusal("the entry \"" + name + "\" cannot be read");
  if (!target.getParentDirectory().createDirectory())
    throw Refusal("the archive could not be unpacked: no folder for \"" + name + "\"");
  // An entry named twice replaces its first copy rather than append to it.
  if (target.exists() && !target.deleteFile()) throw Refusal("the archive could not be unpacked: \"" + name + "\"");
  juce::FileOutputStream out(target);
  if (out.failedToOpen()) throw Refusal("the archive could not be unpacked: \"" + name + "\" cannot be written");
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const int got = in->read(buffer.data(), int(buffer.size()));
    if (got <= 0) break;
    // The allowance is shared by all files of the archive: with 100 bytes left, a read of 101 is
    // refused before it is written.
    if (got > left) throw Refusal("the archive unpacks to more than " + std::to_string(limit) + " bytes");
    left -= got;
    if (!out.write(buffer.data(), size_t(got)))
      throw Refusal("the archive could not be unpacked: writing \"" + name + "\" failed");
  }
  out.flush();
  if (out.getStatus().failed()) throw Refusal("the archive could not be unpacked: writing \"" + name + "\" failed");
}

// Unpacks the archive into its folder after checking every entry, writing at most maxBytes;
// returns the installer's path.
fs::path unpack(const fs::path& archive, const fs::path& folder, std::int64_t maxBytes) {
  juce::ZipFile zip(juce::File(archive.string()));
  if (zip.getNumEntries() == 0) throw Refusal("the download is not a zip archive or is empty");
  // All names are checked before the first write, so a bad entry at the end leaves nothing
  // unpacked.
  for (int i = 0; i < zip.getNumEntries(); ++i) {
    const auto* entry = zip.getEntry(i);
    std::string why;
    if (!entryStaysInside(entry->filename, why)) throw Refusal(why);
    if (entry->isSymbolicLink) throw Refusal("the entry \"" + entry->filename.toStdString() + "\" is a symbolic link");
  }
  juce::String first = zip.getEntry(0)->filename;
  if (!first.endsWith(".app/"))
    throw Refusal("the archive's first entry \"" + first.toStdString() + "\" is not an installer bundle");
  // Drops ".app/": "Tool.app/" gives "Tool", and the installer is looked for at
  // Tool.app/Contents/MacOS/Tool. A separator in the stem would mean a bundle nested in another
  // folder, which is refused.
  juce::String stem = first.dropLastCharacters(5);
  if (stem.isEmpty() || stem.containsAnyOf("/\\"))
    throw Refusal("the archive's first entry \"" + first.toStdString() + "\" is not an installer bundle");

  // The declared sizes refuse an archive before anything is written; the count while writing holds
  // against sizes that lie.
  std::int64_t declared = 0;
  for (int i = 0; i < zip.getNumEntries(); ++i)
    declared += std::max<std::int64_t>(0, zip.getEntry(i)->uncompressedSize);
  if (declared > maxBytes) throw Refusal("the archive unpacks to more than " + std::to_string(maxBytes) + " bytes");
  const juce::File target(folder.string());
  std::int64_t left = maxBytes;
  for (int i = 0; i < zip.getNumEntries(); ++i) {
    const juce::String name = zip.getEntry(i)->filename.replaceCharacter('\\', '/');
    if (name.endsWithChar('/')) {
      auto result = zip.uncompressEntry(i, target, true);
      if (result.failed())
        throw Refusal("the archive could not be unpacked: " + result.getErrorMessage().toStdString());
      continue;
    }
    const juce::File file = target.getChildFile(name);
    if (!file.isAChildOf(target)) throw Refusal("the entry \"" + name.toStdString() + "\" leaves the archive's folder");
    unpackFile(zip, i, file, left, maxBytes);
  }

  fs::path installer = folder / first.toStdString() / "Contents" / "MacOS" / stem.toStdString();
  // lstat does not follow a link, so a symbolic link at this place is refused as no regular file.
  struct stat info {};
  if (lstat(installer.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    throw Refusal("the archive holds no installer at " + (first + "Contents/MacOS/" + stem).toStdString());
  // The files were written through plain streams, which carry over no permission bits from the
  // archive; without this the spawn would be denied.
  if (chmod(installer.c_str(), 0700) != 0) throw Refusal("the installer cannot be made executable");
  return installer;
}

// Runs the installer in the folder, in a process group of its own, and waits at most the time-out;
// an installer still running then (or when the attempt is cancelled) is killed with its group.
void runInstaller(const fs::path& installer, const fs::path& folder, const ToolInstaller::Options& options,
                  const std::atomic<bool>& cancelled) {
  std::vector<std::string> words{installer.string()};
  for (const char* argument : kInstallerArguments) words.emplace_back(argument);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The installer gets no terminal: it reads end of file at once and its output is dropped.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A child inherits the caller's signal mask and ignored signals; both are reset so that the
  // installer can be interrupted, or ended by a broken pipe, in the usual way.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid) below
  // reach the installer's own children.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const utils::ChildEnvironment environment;
  int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environment.get());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw Refusal(std::string("the installer could not be started: ") + std::strerror(error));

  auto deadline = std::chrono::steady_clock::now() + options.installerTimeout;
  int status = 0;
  for (;;) {
    // 0 means the installer still runs; polling instead of a blocking wait lets the loop watch the
    // deadline and the cancel flag.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw Refusal("the installer's end could not be awaited");
    bool late = std::chrono::steady_clock::now() >= deadline;
    if (late || cancelled.load()) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie stays; a signal may interrupt the wait, hence the
      // loop.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (cancelled.load()) throw Refusal("cancelled");
      throw Refusal("the installer did not finish within " + durationText(options.installerTimeout) +
                    " and was killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFSIGNALED(status)) throw Refusal("the installer was ended by signal " + std::to_string(WTERMSIG(status)));
  if (!WIFEXITED(status)) throw Refusal("the installer did not exit normally");
  if (WEXITSTATUS(status) != 0) throw Refusal("the installer exited with code " + std::to_string(WEXITSTATUS(status)));
}

}  // namespace

ToolInstaller::ToolInstaller() : m_shared(std::make_shared<Shared>()) {}

ToolInstaller::~ToolInstaller() {
  // Raised before the join, which would otherwise last as long as the download and the installer
  // take.
  m_shared->cancelled = true;
  {
    std::lock_guard<std::mutex> guard(m_shared->mutex);
    // Dropped under the lock so that a message already posted finds no callback.
    m_shared->finished = nullptr;
  }
  if (m_thread.joinable()) m_thread.join();
}

bool ToolInstaller::start(Options options, Finished finished) {
  // The libraries need setting up once per process, before the worker makes its first curl call.
  static std::once_flag initialised;
  std::call_once(initialised, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) ZLOGS_ERROR("sodium_init failed");
  });
  {
    std::lock_guard<std::mutex> guard(m_shared->mutex);
    // Test and set happen under one lock, so of two calls at once just one starts an attempt; the
    // refused call leaves the current callback and progress alone.
    if (m_shared->running) return false;
    m_shared->running = true;
    m_shared->progress = Progress{};
    m_shared->progress.phase = Progress::Phase::connecting;
    m_shared->finished = std::move(finished);
  }
  // The previous attempt's thread has ended its work; collect it before starting the next.
  if (m_thread.joinable()) m_thread.join();
  m_thread = std::thread([this, options = std::move(options)] { run(options); });
  return true;
}

bool ToolInstaller::running() const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  return m_shared->running;
}

Progress ToolInstaller::progress() const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  return m_shared->progress;
}

void ToolInstaller::run(Options options) {
  Shared& shared = *m_shared;
  ZLOGS_INFO("Downloading the calibration tool from " << options.url);
  std::string error;
  try {
    // Checked before the folder exists, so a refused address leaves nothing behind.
    checkAddress(options.url, "the archive");
    FolderGuard folder;
    std::string pattern = temporaryBase(options.temporaryBase) + "/zolvaharth-XXXXXX";
    // mkdtemp replaces the X's in place and makes the folder with access for its owner alone.
    if (mkdtemp(pattern.data()) == nullptr)
      throw Refusal("no private folder could be made in " + temporaryBase(options.temporaryBase) + ": " +
                    std::strerror(errno));
    folder.path = pattern;

    Fetch fetch(shared.cancelled, options);
    // Fetched before the archive: when it is missing, the attempt ends without the long download.
    // No counters are passed, so the phase stays at connecting meanwhile.
    std::string signature;
    fetch.get(options.url + ".sig", "the signature", kMaxSignatureBytes,
              [&](const char* data, size_t size) { signature.append(data, size); }, {});

    fs::path archive = folder.path / kArchiveName;
    {
      std::ofstream out(archive, std::ios::binary | std::ios::trunc);
      if (!out) throw Refusal("the archive cannot be written into " + folder.path.string());
      fetch.get(
          options.url, "the archive", options.maxArchiveBytes,
          [&](const char* data, size_t size) {
            if (!out.write(data, std::streamsize(size))) throw std::runtime_error("writing the archive failed");
          },
          [&](std::int64_t received, std::int64_t total) {
            std::lock_guard<std::mutex> guard(shared.mutex);
            shared.progress.phase = Progress::Phase::downloading;
            shared.progress.received = received;
            shared.progress.total = total;
          });
      // Closing flushes the rest of the buffer, so the check after it also covers a write that
      // fails at the very end.
      out.close();
      if (!out) throw Refusal("writing the archive failed");
    }
    ZLOGS_INFO("Download finished...");
    shared.set(Progress::Phase::installing);

    // Comes before unpack(): no byte of an archive with a wrong signature reaches the zip reader
    // or is run.
    verifySignature(archive, signature, options.key);
    // Unpacked beside the archive, not over it: an entry of the same name cannot replace it.
    fs::path unpacked = folder.path / "unpacked";
    if (mkdir(unpacked.c_str(), 0700) != 0) throw Refusal("the archive's folder cannot be made");
    fs::path installer = unpack(archive, unpacked, options.maxUnpackedBytes);
    ZLOGS_INFO("Installing the calibration tool");
    runInstaller(installer, unpacked, options, shared.cancelled);
    // Exit code 0 is not taken as proof; when a tool path is given, something must exist there.
    if (!options.toolPath.empty() && access(options.toolPath.c_str(), F_OK) != 0)
      throw Refusal("the installer succeeded but left no calibration tool at " + options.toolPath);
  } catch (const std::exception& e) {
    error = e.what();
  }

  // The folder's guard has run by now, as it left scope with the try block, so the clean-up comes
  // before the result is published.
  bool succeeded = error.empty();
  if (succeeded)
    ZLOGS_INFO("The calibration tool was installed");
  else
    ZLOGS_ERROR("Calibration tool download or installation failed: " << error);
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    shared.progress.phase = succeeded ? Progress::Phase::succeeded : Progress::Phase::failed;
    shared.progress.error = error;
    shared.running = false;
  }
  std::weak_ptr<Shared> weak = m_shared;
  juce::MessageManager::callAsync([weak, succeeded] {
    auto alive = weak.lock();
    if (!alive) return;
    Finished finished;
    {
      std::lock_guard<std::mutex> guard(alive->mutex);
      // Copied out so that the callback runs without the mutex and may itself call progress() or
      // start().
      finished = alive->finished;
    }
    if (finished) finished(succeeded);
  });
}

}  // namespace calibration
