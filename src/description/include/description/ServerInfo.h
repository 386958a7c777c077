#pragma once
// The device description: what the endpoint device tells its clients about itself, read from a
// property document into ready-made protocol messages.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zio/endpoint/device_info.pb.h"
#include "zio/endpoint/filter.pb.h"
#include "zio/endpoint/gain_info.pb.h"
#include "zio/endpoint/mic_info.pb.h"
#include "zio/endpoint/resample.pb.h"
#include "zio/endpoint/section_info.pb.h"
#include "zio/endpoint/speaker_info.pb.h"
#include "zio/endpoint/stimuli.pb.h"
#include "zio/endpoint/streaming_info.pb.h"

namespace properties {
class Props;
class CallbackToken;
}  // namespace properties

// Thread safety: every read returns a copy taken from one consistent state, and every change
// (a refresh of the document, a setter, modify()) builds a new state and swaps it in whole, so
// request threads may read while the document is re-read or the owner changes the description.
// A refresh that fails leaves the previous state untouched.
class ServerInfo {
 public:
  // Prefix of the default backend URLs ("ipc:///tmp/zolva/marwen/" + name + ".ipc").
  static const std::string URL_PREFIX;

  struct FilterTypeAndVariants {
    zio::endpoint::FilterType type = zio::endpoint::FIR_FILTER;
    std::vector<int> variants;
  };

  // Everything the description holds, as one value.
  struct State {
    zio::endpoint::DeviceInfo deviceInfo;
    zio::endpoint::StreamingInfo streamingInfo;
    std::vector<int> subsampling;
    std::vector<zio::endpoint::FilterChannelInfo> inputInfos;
    std::vector<zio::endpoint::SpeakerInfo> speakerInfos;
    std::vector<zio::endpoint::MicInfo> micInfos;
    std::vector<zio::endpoint::LogSweepInfo> logSweepInfos;
    std::vector<zio::endpoint::PinkNoiseInfo> pinkNoiseInfos;
    std::vector<zio::endpoint::FIIRInfo> fiirInfos;
    std::vector<zio::endpoint::DRFIRInfo> drfirInfos;
    std::vector<zio::endpoint::IIRInfo> iirInfos;
    std::vector<zio::endpoint::MRFIRInfo> mrfirInfos;
    std::vector<zio::endpoint::ResampleInfo> resampleInfos;
    std::vector<zio::endpoint::DelayGainInfo> delayGainInfos;
    std::vector<zio::endpoint::SectionInfo> sections;
    // Not in the document: filled by the endpoint device, kept across refreshes.
    std::map<int, FilterTypeAndVariants> sectionFilterTypes;
    // Absent until the document or the owner supplies one; a refresh keeps a range the
    // document does not name.
    std::optional<zio::endpoint::GainInfo> stimuliGainInfo;
    std::optional<zio::endpoint::GainInfo> speakerGainInfo;
    std::optional<zio::endpoint::GainInfo> micGainInfo;
    std::string filterControlUrl;
    std::string notificationUrl;
    std::string stimuliUrl;
    std::string captureUrl;
    std::string playbackUrl;
    std::string statePublisherUrl;
    std::string filterStorePath;
    std::string filterStateFilePath;
    float startupMasterGainDb = -12.5f;
  };

  // Reads the document (any error fails the construction) and re-reads it whenever the store
  // reports a change.
  explicit ServerInfo(std::shared_ptr<properties::Props> props);
  ~ServerInfo();
  ServerInfo(const ServerInfo&) = delete;
  ServerInfo& operator=(const ServerInfo&) = delete;

  // Re-reads the whole document. On failure the error is thrown and nothing changes.
  void refreshFromProperties();
  // Asks the store to re-read its file; refreshes when that changed the document.
  bool updatePropertiesAndRefresh();

  // The property document the description is read from (the device configuration).
  std::shared_ptr<properties::Props> getProps() const { return m_props; }

  // One consistent view of everything; later changes never touch it.
  std::shared_ptr<const State> state() const;
  // Changes several values at once: fn gets a copy of the current state, which then replaces
  // it whole. fn must not call back into this object.
  void modify(const std::function<void(State&)>& fn);

  // The device information. When it has no identifier, one is derived from the document's
  // "deviceInfo/uuid" recipe and kept once it validates (errors are thrown, nothing is kept).
  zio::endpoint::DeviceInfo getDeviceInfo() const;
  void copyDeviceInfo(const zio::endpoint::DeviceInfo& info);
  void setManufacturer(const std::string& manufacturer);
  void setModelName(const std::string& modelName);
  void setName(const std::string& name);
  void setSystemName(const std::string& systemName);
  void setUDI(const std::string& udi);
  void setNumSpeakers(int count);
  void setNumMics(int count);
  int getNumberOfSlots() const;

  std::string getFilterStorePath() const;
  std::string getFilterStateFilePath() const;
  // Read from the document at each call ("topology/subsampling"), empty when missing.
  std::vector<int> getSubSamplingFactors() const;
  // "capture", "filter_control", "notification" or "stimuli"; any other name throws
  // std::runtime_error "Backend '<name>' not valid".
  std::string getUrlFromBackend(const std::string& name) const;
  // Rewrites the two log sweeps for a new sample rate; the pink noise keeps its rate.
  void updateSweepInformation(float sampleRate);

  // Copies of the held values.
  zio::endpoint::StreamingInfo getStreamingInfo() const;
  std::vector<zio::endpoint::FilterChannelInfo> getInputInfos() const;
  std::vector<zio::endpoint::SpeakerInfo> getSpeakerInfos() const;
  std::vector<zio::endpoint::MicInfo> getMicInfos() const;
  std::vector<zio::endpoint::LogSweepInfo> getLogSweepInfos() const;
  std::vector<zio::endpoint::PinkNoiseInfo> getPinkNoiseInfos() const;
  std::vector<zio::endpoint::FIIRInfo> getFiirInfos() const;
  std::vector<zio::endpoint::DRFIRInfo> getDrfirInfos() const;
  std::vector<zio::endpoint::IIRInfo> getIirInfos() const;
  std::vector<zio::endpoint::MRFIRInfo> getMrfirInfos() const;
  std::vector<zio::endpoint::ResampleInfo> getResampleInfos() const;
  std::vector<zio::endpoint::DelayGainInfo> getDelayGainInfos() const;
  std::vector<zio::endpoint::SectionInfo> getSections() const;
  std::map<int, FilterTypeAndVariants> getSectionFilterTypes() const;
  std::optional<zio::endpoint::GainInfo> getSpeakerGainInfo() const;
  std::optional<zio::endpoint::GainInfo> getMicGainInfo() const;
  std::optional<zio::endpoint::GainInfo> getStimuliGainInfo() const;
  std::vector<int> getSubsampling() const;
  std::string getPlaybackUrl() const;
  std::string getStatePublisherUrl() const;
  float getStartupMasterGainDb() const;

 private:
  std::shared_ptr<const State> load() const;
  void store(std::shared_ptr<const State> next) const;

  std::shared_ptr<properties::Props> m_props;
  mutable std::mutex m_stateMutex;  // guards the m_state pointer only
  // Replaced whole, never changed in place; mutable because deriving the identifier stores it.
  mutable std::shared_ptr<const State> m_state;
  // Serialises writers (copy, change, swap). Never held while the document is read, so the
  // store's own lock and this one are never taken in opposite orders.
  mutable std::mutex m_writeMutex;
  uint64_t m_refreshesStarted = 0;  // under m_writeMutex
  uint64_t m_refreshApplied = 0;    // under m_writeMutex
  std::unique_ptr<properties::CallbackToken> m_changeToken;
};
