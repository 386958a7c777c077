#pragma once
// The calibration tool's download and installation: the archive and its detached signature are
// fetched over HTTPS (plain HTTP only to loopback), the signature is checked before anything is
// unpacked, the archive is unpacked into a private folder of its own, its installer is run with a
// bounded wait, and the folder is removed afterwards. One download at a time, on a thread that the
// installer owns and joins; destroying it cancels the transfer or kills the installer.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace calibration {

using PublicKey = std::array<unsigned char, 32>;

// The archive's address: $ZHP_CALIBRATION_TOOL_URL, else the maker's download server.
std::string downloadUrl();

// Whether a download is offered at all: only when $ZHP_CALIBRATION_TOOL_URL names an archive of a
// tool for this computer. The maker's server has the tool for macOS alone, which cannot run here.
bool downloadOffered();

// Where the installer puts the tool: ${XDG_DATA_HOME:-~/.local/share}/zolva/harth/ (with the slash).
std::string installFolder();

// The key that signs the archive: $ZHP_CALIBRATION_TOOL_KEY, else the setting's text when it is
// not empty, else the key built into the program. Texts are 64 hexadecimal digits. False (and why)
// when the chosen text is not a key: a download then fails rather than fall back to another key.
bool signingKey(const std::string& settingText, PublicKey& key, std::string& why);

// Whether a host (as it appears in a URL, IPv6 in brackets or not) is a loopback address.
bool isLoopbackHost(const std::string& host);

// What the progress label shows: "Downloading... 12.34%" (truncated to two decimals; no number when
// the length is unknown), "Installing... " with a spinner that turns once every 20 calls, or the
// final line. spinnerCount is the caller's counter, reset while downloading.
struct Progress {
  enum class Phase { idle, connecting, downloading, installing, succeeded, failed };
  Phase phase = Phase::idle;
  std::int64_t received = 0;
  std::int64_t total = -1;  // -1 when the server sent no length
  std::string error;        // why the last attempt failed
};
std::string progressText(const Progress& progress, int& spinnerCount);

class ToolInstaller {
 public:
  struct Options {
    std::string url;            // the archive; the signature is url + ".sig"
    PublicKey key{};            // the signing key (signingKey())
    std::string temporaryBase;  // parent of the private folder; empty: $TMPDIR, else /tmp
    std::string toolPath;       // the tool the installer must leave behind
    // The tool's installer is a few MB: a larger archive is refused as it arrives, before it can
    // fill the temporary folder (often held in memory).
    std::int64_t maxArchiveBytes = std::int64_t(64) << 20;
    // What unpacking the archive may write in all, its entries' declared sizes and what they
    // really inflate to.
    std::int64_t maxUnpackedBytes = std::int64_t(256) << 20;
    std::chrono::milliseconds connectTimeout{15000};
    // A transfer that brings fewer than minBytesPerSecond on average over slowWindow (waiting for
    // the server's answer included) has stalled and ends.
    std::int64_t minBytesPerSecond = 1024;
    std::chrono::milliseconds slowWindow{30000};
    std::chrono::milliseconds installerTimeout{std::chrono::minutes(10)};
  };

  // Called on the message thread when an attempt has ended (never after destruction).
  using Finished = std::function<void(bool succeeded)>;

  ToolInstaller();
  ~ToolInstaller();
  ToolInstaller(const ToolInstaller&) = delete;
  ToolInstaller& operator=(const ToolInstaller&) = delete;

  // Starts a download and installation; false (nothing started) while one runs.
  bool start(Options options, Finished finished = {});
  bool running() const;
  Progress progress() const;

 private:
  struct Shared;
  void run(Options options);

  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

}  // namespace calibration
