// The RPCs that describe the device: identity, microphones, inputs, speakers, stimuli, slots,
// sections, cells and the per-kind filter capabilities. Almost every answer is a copy of the
// device description.

#include <exception>
#include <string>
#include <vector>

#include "CallHook.h"
#include "endpoint/service/BaseRpcHandler.h"
#include "log/RateLimit.h"
#include "log/log.h"
#include "zrpc/ClientContext.h"

namespace ep = zio::endpoint;
using endpoint_detail::callHook;
using endpoint_detail::answerAll;
using endpoint_detail::kTranslated;

namespace {

// The position comes signed from a request, so the negative case is settled before the cast to
// size_t. With three entries 0 to 2 pass, while -1 and 3 fail.
template <typename T>
bool inRange(const std::vector<T>& list, int position) {
  return position >= 0 && static_cast<size_t>(position) < list.size();
}

// Entry v of a capability list, or INVALID_ARGUMENT with text.
template <typename T>
grpc::Status pick(const std::vector<T>& list, int v, T* out, const char* text) {
  // The number a client sends is taken as the position in the list; the entry's own variant field
  // is not consulted. On refusal out is left untouched.
  if (!inRange(list, v)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
  out->CopyFrom(list[static_cast<size_t>(v)]);
  return grpc::Status::OK;
}

// What a client asked for and this device does not have (NOT_FOUND) any client can ask again at
// will: a warning at most once a minute. A configuration that does not hold together is an error.
grpc::Status refuse(const char* function, grpc::StatusCode code, const std::string& text) {
  if (code == grpc::StatusCode::NOT_FOUND) {
    zolva::log::logRemoteRefusal(function, function, text);
  } else {
    ZLOG_UNDER(zolva::log::ERROR, function, "%s", text.c_str());
  }
  // The code decides just how the refusal is logged; the client gets the same code and text on
  // either path.
  return grpc::Status(code, text);
}

}  // namespace

grpc::Status BaseRpcHandler::GetDeviceInfo(grpc::ServerContext*, const ep::Void*, ep::DeviceInfo* response) {
  ZLOG_DEBUG("%s", "");
  try {
    // This copy replaces the whole message, so it has to come before the microphone count is
    // corrected below.
    response->CopyFrom(serverInfo().getDeviceInfo());
  } catch (...) {
    // The identifier could not be derived from the configuration.
    return endpoint_detail::statusOfFailure(__func__, answerAll(grpc::StatusCode::INTERNAL));
  }
  // The gain range itself is thrown away: the hook is called to find out whether there is a
  // microphone. Neither kind of failure caught here fails the RPC.
  try {
    (void)onGetMicGainInfo();
  } catch (const grpc::Status& status) {
    // A thrown status is not taken as a missing microphone, so num_mics keeps the value from the
    // description.
    ZLOGS_DEBUG(status.error_message());
  } catch (const std::exception& e) {
    // The device has no microphone.
    ZLOGS_DEBUG(e.what());
    response->set_num_mics(0);
  }
  return grpc::Status::OK;
}

grpc::Status BaseRpcHandler::GetMicInfo(grpc::ServerContext*, const ep::Index* request, ep::MicInfo* response) {
  ZLOG_DEBUG("%s", "");
  // The index goes to the hook as received, with no range check here; whatever the hook throws is
  // turned into the status by callHook.
  return callHook(__func__, kTranslated, [&] { response->set_name(onGetMicChannelInfo(request->i())); });
}

grpc::Status BaseRpcHandler::GetFilterInputInfo(grpc::ServerContext*, const ep::Index* request,
                                                ep::FilterChannelInfo* response) {
  ZLOG_DEBUG("%s", "");
  const auto state = serverInfo().state();
  // An empty list is a gap in the configuration. Without this test pick would answer
  // INVALID_ARGUMENT and blame the client's index for it.
  if (state->inputInfos.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "No input info specified");
  return pick(state->inputInfos, request->i(), response, "Index out of bounds");
}

grpc::Status BaseRpcHandler::GetSpeakerInfo(grpc::ServerContext*, const ep::Index* request, ep::SpeakerInfo* response) {
  ZLOG_DEBUG("Index %d", request->i());
  // The result of state() lives until the end of the full expression, and pick copies the entry
  // within it, so no reference to the description outlasts the call.
  return pick(serverInfo().state()->speakerInfos, request->i(), response,
              "Index must be less then number of speakers.");
}

grpc::Status BaseRpcHandler::GetStimuliInfo(grpc::ServerContext*, const ep::Void*, ep::StimuliInfo* response) {
  ZLOG_DEBUG("%s", "");
  const auto state = serverInfo().state();
  // Sweeps are listed before pink noises, and each keeps the variant number from its own
  // description: two sweeps and one noise give three stimuli. With neither configured the answer
  // is OK with an empty list.
  for (const auto& sweep : state->logSweepInfos) {
    auto* stimulus = response->add_stimuli();
    stimulus->set_type(ep::LOG_SWEEP_STIMULUS);
    stimulus->set_variant(sweep.variant());
  }
  for (const auto& noise : state->pinkNoiseInfos) {
    auto* stimulus = response->add_stimuli();
    stimulus->set_type(ep::PINK_NOISE_STIMULUS);
    stimulus->set_variant(noise.variant());
  }
  return grpc::Status::OK;
}

grpc::Status BaseRpcHandler::GetPinkNoiseInfo(grpc::ServerContext*, const ep::Variant* request,
                                              ep::PinkNoiseInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  return pick(serverInfo().state()->pinkNoiseInfos, request->v(), response, "Invalid variant id.");
}

grpc::Status BaseRpcHandler::GetLogSweepInfo(grpc::ServerContext*, const ep::Variant* request,
                                             ep::LogSweepInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  auto status = pick(serverInfo().state()->logSweepInfos, request->v(), response, "Invalid variant id.");
  // Traced after success alone, since a refused request has filled nothing in.
  if (status.ok()) ZLOGS_TRACE(response->DebugString());
  return status;
}

grpc::Status BaseRpcHandler::GetSlotInfo(grpc::ServerContext*, const ep::Index* request, ep::SlotInfo* response) {
  ZLOG_DEBUG("Index %d", request->i());
  const auto state = serverInfo().state();
  const int slot = request->i();
  // The limit is the slot count of the device info, not the length of a list: with four slots, 0
  // to 3 are accepted.
  if (slot < 0 || slot >= state->deviceInfo.num_filter_slots())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "index out of range");
  // The counts come from the sections; without any there is nothing true to say about them.
  if (state->sections.empty()) return refuse(__func__, grpc::StatusCode::INTERNAL, "No filter sections configured");
  try {
    // What the hook knows about the slot is optional. If it throws a std::exception, the answer is
    // still OK and carries the fields set below.
    response->CopyFrom(onGetSlotInfo(slot));
  } catch (const std::exception& e) {
    ZLOGS_DEBUG(e.what());
  }
  // Set after the hook's copy, so the counts from the description win over any the hook filled in.
  // Sections are taken as a chain, entering at the first and leaving at the last: a 2-in/4-out
  // section followed by a 4-in/6-out one gives 2 sections, 2 inputs and 6 outputs.
  response->set_num_sections(static_cast<int>(state->sections.size()));
  response->set_num_inputs(state->sections.front().num_inputs());
  response->set_num_outputs(state->sections.back().num_outputs());
  // These are appended, so factors already present in the hook's copy stay in front of them.
  for (int factor : state->subsampling) response->add_sub_sampling_factor(factor);
  return grpc::Status::OK;
}

grpc::Status BaseRpcHandler::GetSectionInfo(grpc::ServerContext*, const ep::Index* request, ep::SectionInfo* response) {
  ZLOG_DEBUG("Index %d", request->i());
  return pick(serverInfo().state()->sections, request->i(), response, "index out of range");
}

// The section is checked first because the input and output limits are read from it. For a section
// with 2 inputs and 4 outputs the last valid cell is input 1, output 3. The text of the status
// names the index that failed.
grpc::Status BaseRpcHandler::isCellIndexValid(const ep::CellIndex* cell) const {
  const auto invalid = [](const char* text) { return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text); };
  if (!cell) return invalid("No transfer cell has been set");
  const auto state = serverInfo().state();
  if (!inRange(state->sections, cell->section_idx())) return invalid("Section index out of range");
  const auto& section = state->sections[static_cast<size_t>(cell->section_idx())];
  if (cell->input_idx() < 0 || cell->input_idx() >= section.num_inputs())
    return invalid("Input channel index out of range");
  if (cell->output_idx() < 0 || cell->output_idx() >= section.num_outputs())
    return invalid("Output channel index out of range");
  return grpc::Status::OK;
}

grpc::Status BaseRpcHandler::GetCellInfo(grpc::ServerContext*, const ep::CellIndex* request, ep::CellInfo* response) {
  ZLOG_DEBUG("Cell: section=%d, in=%d, out=%d", request->section_idx(), request->input_idx(), request->output_idx());
  auto status = isCellIndexValid(request);
  if (!status.ok()) return status;

  // Fetched anew, after isCellIndexValid has read its own. Everything below reads this one state
  // and never indexes its sections, so the earlier check is not relied on for an access here.
  const auto state = serverInfo().state();
  const auto entry = state->sectionFilterTypes.find(request->section_idx());
  // The section exists but has no filter type, which is the configuration's doing and not the
  // client's, hence INTERNAL.
  if (entry == state->sectionFilterTypes.end())
    return refuse(__func__, grpc::StatusCode::INTERNAL,
                  "Section to filter type for section " + std::to_string(request->section_idx()) + " not specified");
  const ep::FilterType type = entry->second.type;
  // This guards the value read from the configuration. A type inside the range that has no case
  // below reaches default, leaves variants empty and is answered NOT_FOUND.
  if (type < ep::IIR_FILTER || type > ep::MULTI_RATE_FILTER)
    return refuse(__func__, grpc::StatusCode::INTERNAL, "invalid filter type " + std::to_string(type));

  // A cell on the diagonal joins an input to the output of the same number; the others are the
  // cross terms, for which some filter kinds offer other variants or none.
  const bool diagonal = request->input_idx() == request->output_idx();
  // Collected apart from the response, which is written after the last check, so a refused query
  // leaves it as it was.
  std::vector<int> variants;
  switch (type) {
    case ep::FIIR_FILTER:
      if (!diagonal) return refuse(__func__, grpc::StatusCode::NOT_FOUND, "FIIR cross terms not supported");
      for (const auto& info : state->fiirInfos) variants.push_back(info.variant());
      break;
    case ep::DUAL_RATE_FILTER:
      // Cross terms run on the low rate only: variants without high-rate taps.
      if (!diagonal && crossTermsDisabled())
        return refuse(__func__, grpc::StatusCode::NOT_FOUND, "DRFIR cross terms disabled");
      for (const auto& info : state->drfirInfos) {
        // Comparing the two truth values selects variants with high-rate taps on the diagonal and
        // those without off it. With variant 0 having 128 such taps and variant 1 none, cell 1/1
        // is offered variant 0 and cell 0/1 variant 1.
        if ((info.num_fir_taps_hi() != 0) == diagonal) variants.push_back(info.variant());
      }
      break;
    case ep::MULTI_RATE_FILTER:
      if (!diagonal && crossTermsDisabled())
        return refuse(__func__, grpc::StatusCode::NOT_FOUND, "MRFIR cross terms disabled");
      for (const auto& info : state->mrfirInfos) {
        // layers(0) below needs at least one layer. A single variant without layers refuses the
        // whole query, even when the others are complete.
        if (info.layers_size() == 0)
          return refuse(__func__, grpc::StatusCode::INTERNAL,
                        "MRFIR info variant " + std::to_string(info.variant()) + " has no layers");
        // The same selection as for the dual-rate filter, with the taps of layer 0 deciding.
        if ((info.layers(0).num_fir_taps() != 0) == diagonal) variants.push_back(info.variant());
      }
      break;
    case ep::DELAYGAIN_FILTER:
      // Diagonal and cross cells are offered the same variants here, without asking
      // crossTermsDisabled.
      for (const auto& info : state->delayGainInfos) variants.push_back(info.variant());
      break;
    case ep::IIR_FILTER:
    case ep::PARAMETRIC_IIR_FILTER:
      if (state->iirInfos.empty())
        return refuse(__func__, grpc::StatusCode::NOT_FOUND, "IIR info is missing from configuration");
      // An empty list for the section means no restriction: it is offered the variants of every
      // IIR entry.
      if (entry->second.variants.empty()) {
        for (const auto& info : state->iirInfos) variants.push_back(info.variant());
      } else {
        // The section lists positions in iirInfos, while the client is told the variant number
        // found there. If the entries have variants 5, 6 and 7, a listed position 2 yields 7. One
        // position out of range refuses the whole query.
        for (int position : entry->second.variants) {
          if (!inRange(state->iirInfos, position))
            return refuse(__func__, grpc::StatusCode::INTERNAL,
                          "IIR info position " + std::to_string(position) + " of section " +
                              std::to_string(request->section_idx()) + " out of range");
          variants.push_back(state->iirInfos[static_cast<size_t>(position)].variant());
        }
      }
      break;
    default:
      break;
  }
  // Also reached when entries exist but none suits the cell, such as a cross cell where all
  // dual-rate variants have high-rate taps.
  if (variants.empty())
    return refuse(__func__, grpc::StatusCode::NOT_FOUND,
                  "No filter for input/output cell " + std::to_string(request->input_idx()) + "/" +
                      std::to_string(request->output_idx()));
  response->set_filter_type(type);
  for (int variant : variants) response->add_filter_variants(variant);
  return grpc::Status::OK;
}

grpc::Status BaseRpcHandler::GetIIRInfo(grpc::ServerContext*, const ep::Variant* request, ep::IIRInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  // A device with no entry of this kind refuses every variant, 0 included, with INVALID_ARGUMENT;
  // the per-kind queries that follow behave alike.
  return pick(serverInfo().state()->iirInfos, request->v(), response, "variant out of range");
}

grpc::Status BaseRpcHandler::GetFIIRInfo(grpc::ServerContext*, const ep::Variant* request, ep::FIIRInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  return pick(serverInfo().state()->fiirInfos, request->v(), response, "variant out of range");
}

grpc::Status BaseRpcHandler::GetDRFIRInfo(grpc::ServerContext*, const ep::Variant* request, ep::DRFIRInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  return pick(serverInfo().state()->drfirInfos, request->v(), response, "variant out of range");
}

grpc::Status BaseRpcHandler::GetDelayGainInfo(grpc::ServerContext*, const ep::Variant* request,
                                              ep::DelayGainInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  return pick(serverInfo().state()->delayGainInfos, request->v(), response, "variant out of range");
}

// ---- Filter information of any kind ----

grpc::Status BaseRpcHandler::GetMRFIRInfo(grpc::ServerContext*, const ep::Variant* request, ep::MRFIRInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  return pick(serverInfo().state()->mrfirInfos, request->v(), response, "variant out of range");
}

grpc::Status BaseRpcHandler::GetResampleInfo(grpc::ServerContext*, const ep::Variant* request,
                                             ep::ResampleInfo* response) {
  ZLOG_DEBUG("Variant %d", request->v());
  return pick(serverInfo().state()->resampleInfos, request->v(), response, "variant out of range");
}

grpc::Status BaseRpcHandler::GetFilterInfo(grpc::ServerContext* context, const ep::FilterInfoQuery* request,
                                           ep::FilterInfo* response) {
  ZLOG_DEBUG("Variant %d, type %d", request->variant(), static_cast<int>(request->type()));
  ep::Variant variant;
  // Passed on unchecked, as the per-kind RPC called below does the range check.
  variant.set_v(request->variant());
  // Each kind fills its own member; a refused query leaves it empty. The per-kind RPCs are
  // called through the service so that a device overriding one is honoured.
  grpc::Status status;
  switch (request->type()) {
    case ep::FIR_FILTER:
      status = GetFIRInfo(context, &variant, response->mutable_fir());
      // Calling mutable_fir() has already marked the member as present, so it must be cleared on
      // failure, or the response would appear to hold an empty filter description. The other cases
      // do the same for their members.
      if (!status.ok()) response->clear_fir();
      return status;
    case ep::IIR_FILTER:
      status = GetIIRInfo(context, &variant, response->mutable_iir());
      if (!status.ok()) response->clear_iir();
      return status;
    case ep::FIIR_FILTER:
      status = GetFIIRInfo(context, &variant, response->mutable_fiir());
      if (!status.ok()) response->clear_fiir();
      return status;
    case ep::DUAL_RATE_FILTER:
      status = GetDRFIRInfo(context, &variant, response->mutable_drfir());
      if (!status.ok()) response->clear_drfir();
      return status;
    case ep::DELAYGAIN_FILTER:
      status = GetDelayGainInfo(context, &variant, response->mutable_delaygain());
      if (!status.ok()) response->clear_delaygain();
      return status;
    case ep::MULTI_RATE_FILTER:
      status = GetMRFIRInfo(context, &variant, response->mutable_mrfir());
      if (!status.ok()) response->clear_mrfir();
      return status;
    case ep::RESAMPLE_FILTER:
      status = GetResampleInfo(context, &variant, response->mutable_resample());
      if (!status.ok()) response->clear_resample();
      return status;
    default:
      // A type without a case above ends here before any member of the response has been created.
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "Invalid filter type");
  }
}
