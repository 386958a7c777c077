// What the running device contributes to its description: the filter sections with the filter
// variants each accepts, the gain ranges, the cross-terms flag and the streaming information.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "CallHook.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace ep = zio::endpoint;

namespace {

// What the sections of the Teltra group need, by position in the group (the runtime reports the
// group as IIR, IIR, delay/gain, IIR, delay/gain).
struct TeltraRequirement {
  int biquads;
  int delaySamples;
};
constexpr TeltraRequirement kTeltraRequirements[] = {{4, 0}, {4, 0}, {0, 0}, {3, 0}, {0, 150}};
constexpr int kTeltraGroupLength = static_cast<int>(sizeof(kTeltraRequirements) / sizeof(kTeltraRequirements[0]));

// The input gain/delay section must hold this much delay at every rate it offers.
constexpr int kInputDelayMs = 10;

// One variant per sample rate (truncated to whole Hz), the first of the list that qualifies.
template <typename Info, typename Qualifies>
std::vector<int> variantsPerRate(const std::vector<Info>& infos, Qualifies qualifies) {
  std::set<double> rates;
  std::vector<int> variants;
  for (const auto& info : infos) {
    if (!qualifies(info)) continue;
    if (!rates.insert(std::trunc(static_cast<double>(info.samplerate()))).second) continue;
    variants.push_back(info.variant());
  }
  return variants;
}

std::vector<int> iirVariants(const std::vector<ep::IIRInfo>& infos, int biquads) {
  auto variants = variantsPerRate(infos, [&](const ep::IIRInfo& info) { return info.num_biquads() >= biquads; });
  if (variants.empty())
    throw std::runtime_error("IIRInfo not defined to satisfy required num of biquads (" + std::to_string(biquads) +
                             ")");
  return variants;
}

std::vector<int> delayGainVariants(const std::vector<ep::DelayGainInfo>& infos, int delaySamples) {
  auto variants =
      variantsPerRate(infos, [&](const ep::DelayGainInfo& info) { return info.max_delay() >= delaySamples; });
  if (variants.empty())
    throw std::runtime_error("DelayGainInfo not defined to satisfy required delay (" + std::to_string(delaySamples) +
                             ")");
  return variants;
}

// Variants that hold kInputDelayMs at their own rate.
std::vector<int> inputDelayVariants(const std::vector<ep::DelayGainInfo>& infos) {
  auto variants = variantsPerRate(infos, [](const ep::DelayGainInfo& info) {
    const double needed = std::trunc(static_cast<double>(info.samplerate()) * kInputDelayMs / 1000.0);
    return static_cast<double>(info.max_delay()) >= needed;
  });
  if (variants.empty()) {
    char text[96];
    std::snprintf(text, sizeof text, "DelayGainInfo not defined to satisfy required delay (%f ms)",
                  static_cast<double>(kInputDelayMs));
    throw std::runtime_error(text);
  }
  return variants;
}

const TeltraRequirement& teltraRequirement(int section, int firstTeltraSection) {
  const int position = firstTeltraSection < 0 ? -1 : section - firstTeltraSection;
  if (position < 0 || position >= kTeltraGroupLength)
    throw std::runtime_error("Section " + std::to_string(section) + " lies outside the Teltra group");
  return kTeltraRequirements[position];
}

// What the device's filter sections contribute to the description, built before it is written:
// the sections, the filter type and variants of each (added or overwritten, never removed), and
// the type alone of the room-correction section.
struct DescribedSections {
  std::optional<std::vector<ep::SectionInfo>> sections;
  std::map<int, ServerInfo::FilterTypeAndVariants> entries;
  std::map<int, ep::FilterType> typeOnly;
};

// The room-correction section takes the first kind of filter the description lists variants for.
// Diagonal variants fill one cell per output; cross-term variants fill any cell.
void describeRoomCorrection(const ServerInfo::State& described, const filter_control_section_info_msg& record,
                            int index, ep::SectionInfo& info, DescribedSections& out) {
  info.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  auto* maxCells = info.mutable_max_cells_for_variant();
  if (!described.fiirInfos.empty()) {
    out.typeOnly[index] = ep::FIIR_FILTER;
  } else if (!described.drfirInfos.empty()) {
    out.typeOnly[index] = ep::DUAL_RATE_FILTER;
    for (const auto& drfir : described.drfirInfos)
      (*maxCells)[drfir.variant()] = drfir.num_fir_taps_hi() == 0 ? record.max_num_cells : record.num_outputs;
  } else if (!described.mrfirInfos.empty()) {
    out.typeOnly[index] = ep::MULTI_RATE_FILTER;
    for (const auto& mrfir : described.mrfirInfos) {
      if (mrfir.layers_size() == 0)
        throw std::runtime_error("MRFIR info variant " + std::to_string(mrfir.variant()) + " has no layers");
      (*maxCells)[mrfir.variant()] = mrfir.layers(0).num_fir_taps() == 0 ? record.max_num_cells : record.num_outputs;
    }
  } else {
    throw std::runtime_error("No filters defined for harth section");
  }
}

// One section of the device, at index; firstTeltra is the index of the Teltra group's first
// section once one was seen. Throws for a section the description cannot serve.
void describeSection(const ServerInfo::State& described, const filter_control_section_info_msg& record, int index,
                     int& firstTeltra, ep::SectionInfo& info, DescribedSections& out) {
  info.Clear();
  info.set_section_index(index);
  info.set_num_inputs(record.num_inputs);
  info.set_num_outputs(record.num_outputs);
  switch (record.type) {
    case filter_control_section_undefined:
      info.set_disposition(ep::SECTION_DISPOSITION_UNDEFINED);
      break;
    case filter_control_section_teltra_iir:
      info.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
      if (firstTeltra < 0) firstTeltra = index;
      out.entries[index] = {ep::IIR_FILTER,
                            iirVariants(described.iirInfos, teltraRequirement(index, firstTeltra).biquads)};
      break;
    case filter_control_section_teltra_delay_gain:
      info.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
      out.entries[index] = {
          ep::DELAYGAIN_FILTER,
          delayGainVariants(described.delayGainInfos, teltraRequirement(index, firstTeltra).delaySamples)};
      break;
    case filter_control_section_room_correction:
      describeRoomCorrection(described, record, index, info, out);
      break;
    case filter_control_section_input_eq:
      info.set_disposition(ep::SECTION_DISPOSITION_INPUT_EQ);
      out.entries[index] = {ep::PARAMETRIC_IIR_FILTER, iirVariants(described.iirInfos, 2)};
      break;
    case filter_control_section_input_gain_delay:
      info.set_disposition(ep::SECTION_DISPOSITION_INPUT_GAIN_DELAY);
      out.entries[index] = {ep::DELAYGAIN_FILTER, inputDelayVariants(described.delayGainInfos)};
      break;
    default:
      throw std::runtime_error("wrong disposition " + std::to_string(record.type));
  }
}

// Writes what was built in one step; a description left without sections gets one
// room-correction section over the speakers.
void writeSections(ServerInfo& serverInfo, const DescribedSections& built, int speakers) {
  serverInfo.modify([&](ServerInfo::State& s) {
    if (built.sections) s.sections = *built.sections;
    for (const auto& [index, entry] : built.entries) s.sectionFilterTypes[index] = entry;
    for (const auto& [index, type] : built.typeOnly) s.sectionFilterTypes[index].type = type;
    if (s.sections.empty()) {
      ep::SectionInfo harth;
      harth.set_section_index(0);
      harth.set_num_inputs(speakers);
      harth.set_num_outputs(speakers);
      harth.set_disposition(ep::SECTION_DISPOSITION_HARTH);
      s.sections.push_back(harth);
    }
  });
}

// Without a filter type for any section, the one section there may be takes the device's
// room-correction type.
void ensureHarthFilterType(ServerInfo& serverInfo, const DeviceHooks& device) {
  const auto built = serverInfo.state();
  if (!built->sectionFilterTypes.empty()) return;
  if (built->sections.size() != 1) throw std::runtime_error("Only one section in 'sections' allowed");
  const ep::FilterType harthType = device.onGetHarthFilterType();
  serverInfo.modify([&](ServerInfo::State& s) { s.sectionFilterTypes[0].type = harthType; });
}

// The gain ranges the device reports; a range once known is not asked for again.
void fillGainRanges(ServerInfo& serverInfo, const DeviceHooks& device) {
  using GainRange = std::optional<ep::GainInfo> ServerInfo::State::*;
  const auto fillRange = [&](GainRange range, const char* what, auto hook) {
    if (serverInfo.state().get()->*range) return;
    try {
      const ep::GainInfo info = hook();
      serverInfo.modify([&](ServerInfo::State& s) {
        if (!(s.*range)) s.*range = info;
      });
    } catch (const std::exception& e) {
      ZLOG_UNDER(zolva::log::WARNING, "updateServerInfoFromBackends", "%s: %s", what, e.what());
    }
  };
  fillRange(&ServerInfo::State::micGainInfo, "Microphone gain range", [&] { return device.onGetMicGainInfo(); });
  fillRange(&ServerInfo::State::stimuliGainInfo, "Stimuli gain range", [&] { return device.onGetStimuliGainInfo(); });
  fillRange(&ServerInfo::State::speakerGainInfo, "Speaker gain range", [&] { return device.onGetSpeakerGainInfo(); });
}

}  // namespace

void BaseRpcHandler::updateServerInfoFromBackends() {
  ZLOG_DEBUG("%s", "");
  const auto described = m_serverInfo->state();
  DescribedSections built;
  try {
    const auto records = getBackendFilterSectionInfo();
    built.sections.emplace(records.size());
    int firstTeltra = -1;
    for (size_t n = 0; n < records.size(); ++n)
      describeSection(*described, records[n], static_cast<int>(n), firstTeltra, (*built.sections)[n], built);
  } catch (const std::exception& e) {
    // What was built before the failure stands; later sections stay default.
    ZLOGS_ERROR(e.what());
  }
  writeSections(*m_serverInfo, built, described->deviceInfo.num_speakers());
  ensureHarthFilterType(*m_serverInfo, *this);
  fillGainRanges(*m_serverInfo, *this);
  try {
    m_crossTermsDisabled.store(!getBackendTeltraInfo());
  } catch (const std::exception& e) {
    ZLOGS_WARNING(e.what());
  }
}

void BaseRpcHandler::updateStreamingInfoFromBackends() {
  ZLOG_DEBUG("%s", "");
  try {
    const backend_streaming_info streams = getBackendStreamingInfo();
    const bool capture = streams.capture.sample_rate > 0;
    const bool playback = streams.playback.sample_rate > 0;
    if (capture && playback) {
      if (streams.capture.sample_rate != streams.playback.sample_rate)
        throw std::runtime_error("Capture and playback backend must share sample rate");
      if (streams.capture.frames != streams.playback.frames)
        throw std::runtime_error("Capture and playback backend must share block size");
    }
    if (!capture && !playback) {
      ZLOG_INFO("No capture nor playback backend detected");
      m_serverInfo->modify([](ServerInfo::State& s) {
        s.streamingInfo.Clear();
        s.deviceInfo.set_num_mics(0);
      });
    } else {
      ep::StreamingInfo written;
      m_serverInfo->modify([&](ServerInfo::State& s) {
        auto& info = s.streamingInfo;
        info.set_supports_playback(playback);
        info.set_supports_recording(capture);
        info.set_samplerate(static_cast<float>(std::max(streams.capture.sample_rate, streams.playback.sample_rate)));
        info.set_buffer_size(std::max(streams.capture.frames, streams.playback.frames));
        s.deviceInfo.set_num_mics(1);
        written = info;
      });
      ZLOGS_DEBUG("Streaming info: " << written.ShortDebugString());
    }
    m_serverInfo->updateSweepInformation(static_cast<float>(onGetStimuliSampleRate()));
  } catch (const std::exception& e) {
    ZLOGS_ERROR(e.what());
    throw;
  }
}

grpc::Status BaseRpcHandler::GetStreamingInfo(grpc::ServerContext*, const ep::Void*, ep::StreamingInfo* response) {
  ZLOG_DEBUG("%s", "");
  response->Clear();
  return endpoint_detail::callHook(__func__, endpoint_detail::kTranslated, [&] {
    try {
      if (hasCaptureBackend()) {
        response->CopyFrom(serverInfo().getStreamingInfo());
      } else {
        response->set_samplerate(44100);
        response->set_buffer_size(512);
      }
    } catch (const zrpc::ClientException& e) {
      // A backend that does not know the question has nothing to add.
      if (e.code() != zrpc::kStatusUnimplemented) throw;
    }
  });
}

void BaseRpcHandler::notifyConfigUpdate() {
  m_serverInfo->refreshFromProperties();
  updateServerInfoFromBackends();
  updateStreamingInfoFromBackends();
  addNotification(ep::DEVICE_INFO_CHANGED);
}
