/*
 * Turns the filters of a slot into byte blobs for the zhdsp runtime and reads a few plain facts
 * out of a slot. Room correction and teltra blobs share one path: a writer picks sections, finds
 * the matrix for the sample rate, checks its cell indexes and emits records, while buildBlob runs
 * it once to measure and once to write. Room correction also yields channel counts and a channel
 * list, which travel with the blob in RoomCorrectionData. getSubSamplingFilter needs that result:
 * it loads the blob into a temporary zhdsp instance, has the high-pass filters derived from it,
 * and packs them with the same two-pass builder. Failures are reported as exceptions.
 */
#include "slotblobs/ZhdspRt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "zdsp/zdsp_allocator.h"
#include "zdsp/zdsp_filter_design.h"
#include "zdsp/zdsp_processor.h"
#include "zhdsp/zhdsp.h"
#include "zhdsp/zhdsp_blob.h"

namespace filter::zhdsp_rt {

namespace ep = zio::endpoint;

// Derives from std::runtime_error like the other failures here, so a caller that wants to tell a
// missing rate apart must catch this type before the general one.
SampleRateNotFoundException::SampleRateNotFoundException(int sampleRate)
    : std::runtime_error("sample rate not found: " + std::to_string(sampleRate)) {}

namespace {

// What one pass of a blob writer found out about the matrix.
struct allocate_retval {
  // Highest cell index plus one, not a count of distinct inputs; the same holds for n_out. Both
  // stay 0 for a matrix without cells.
  int n_in = 0;
  int n_out = 0;
  // One entry for each cell that reaches the full rate, in (input, output) order. FIIR stores the
  // input index, which equals the output there; the dual-rate and multi-rate writers store the
  // output index.
  std::vector<int> channels;
};

// The slot's section indexes in ascending order: the sections map promises no order, and the
// choice of a section must not depend on it.
std::vector<int> sortedSectionKeys(const ep::FilterSlot& slot) {
  std::vector<int> keys;
  keys.reserve(slot.sections().size());
  for (const auto& entry : slot.sections()) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The lookup is exact, with no fallback to a nearby rate. The reference points into the section,
// so the slot must outlive its use.
const ep::FilterMatrix& matrixAt(const ep::FilterSection& section, int sampleRate) {
  auto it = section.rates().find(sampleRate);
  if (it == section.rates().end()) throw SampleRateNotFoundException(sampleRate);
  return it->second;
}

// Cell indexes come from slot files and signed envelopes, that is from outside: one beyond the
// runtime's channel limit (or negative) can name no channel, and would overflow the channel
// counts below.
void checkCellIndexes(const ep::FilterMatrix& matrix) {
  for (const ep::FilterCell& cell : matrix.cells()) {
    const int in = cell.input_idx();
    const int out = cell.output_idx();
    if (in < 0 || in >= ZDSP_MAX_CHANNELS || out < 0 || out >= ZDSP_MAX_CHANNELS) {
      throw std::runtime_error("Cell channel index out of range: input " + std::to_string(in) + ", output " +
                               std::to_string(out) + " (limit " + std::to_string(ZDSP_MAX_CHANNELS) + ")");
    }
  }
}

// Cells (0,0) and (3,1) give n_in 4 and n_out 2, although inputs 1 and 2 have no cell. Run
// checkCellIndexes on the matrix first.
void countChannels(const ep::FilterMatrix& matrix, allocate_retval& r) {
  for (const ep::FilterCell& cell : matrix.cells()) {
    r.n_in = std::max(r.n_in, cell.input_idx() + 1);
    r.n_out = std::max(r.n_out, cell.output_idx() + 1);
  }
}

int32_t count(int size) { return static_cast<int32_t>(size); }

// The matrix's cells by (input, output), cells of one pair in list order. A slot may list its
// cells in any order, but a diagonal convolver takes its cells channel by channel, and the
// sub-sampling build routes the full-rate path of input i to the i-th entry of the channel list:
// written in list order, a slot whose cells are not in channel order would fail to load or play
// one channel's high band on another.
std::vector<const ep::FilterCell*> orderedCells(const ep::FilterMatrix& matrix) {
  // The pointers refer to cells inside the matrix, which must stay alive and unchanged while the
  // list is in use.
  std::vector<const ep::FilterCell*> cells;
  cells.reserve(static_cast<std::size_t>(matrix.cells_size()));
  for (const ep::FilterCell& cell : matrix.cells()) cells.push_back(&cell);
  // Input decides first, then output: (1,0), (0,1), (0,0) becomes (0,0), (0,1), (1,0). The stable
  // sort keeps repeated pairs in list order, so the sequence is the same on both passes of
  // buildBlob.
  std::stable_sort(cells.begin(), cells.end(), [](const ep::FilterCell* a, const ep::FilterCell* b) {
    return std::make_pair(a->input_idx(), a->output_idx()) < std::make_pair(b->input_idx(), b->output_idx());
  });
  return cells;
}

void writeFiir(zdsp_allocator* allocator, const ep::FilterMatrix& matrix, int latency, allocate_retval& r) {
  // The header announces the cell count before any channel is written, so the loop must emit
  // exactly one channel per cell. That is why an unsuitable cell throws instead of being skipped.
  zhdsp_rc_add_filter_header(allocator, ZHDSP_RC_TYPE_FIIR, static_cast<uint32_t>(latency),
                             static_cast<uint32_t>(matrix.cells_size()));
  std::vector<zdsp_piir_section> sections;
  for (const ep::FilterCell* ordered : orderedCells(matrix)) {
    const ep::FilterCell& cell = *ordered;
    if (cell.input_idx() != cell.output_idx()) throw std::runtime_error("off diagonal element not supported for FIIR");
    const ep::FIIR& fiir = cell.fiir();
    // Both halves are required: a cell with taps but no biquads, or the reverse, is refused.
    if (fiir.fir().fir_taps_size() == 0 || fiir.iir().biquads_size() == 0) {
      throw std::runtime_error("FIIR empty coeffs");
    }
    r.channels.push_back(cell.input_idx());
    // The parallel sections have first-order numerators: b2 is not carried.
    sections.clear();
    for (const ep::Biquad& b : fiir.iir().biquads()) sections.push_back({b.a1(), b.a2(), b.b0(), b.b1()});
    zhdsp_rc_add_fiir_channel(allocator, static_cast<uint32_t>(cell.input_idx()), fiir.fir().fir_taps().data(),
                              count(fiir.fir().fir_taps_size()), sections.data(), count(sections.size()));
  }
}

// Returns how many cells have both low-rate and high-rate taps; the caller checks that number
// against the channel counts. With (0,0) holding both lists and (1,1) only low-rate taps, it
// returns 1 and the channel list is just {0}, yet both cells are in the blob.
int writeDrfir(zdsp_allocator* allocator, const ep::FilterMatrix& matrix, int latency, allocate_retval& r) {
  zhdsp_rc_add_filter_header(allocator, ZHDSP_RC_TYPE_DRFIR, static_cast<uint32_t>(latency),
                             static_cast<uint32_t>(matrix.cells_size()));
  int fullRate = 0;
  const std::vector<const ep::FilterCell*> cells = orderedCells(matrix);
  for (std::size_t k = 0; k < cells.size(); ++k) {
    const ep::FilterCell& cell = *cells[k];
    const ep::DRFIR& drfir = cell.drfir();
    const auto& lo = drfir.fir_lo().fir_taps();
    const auto& hi = drfir.fir_hi().fir_taps();
    if (lo.size() > 0 && hi.size() > 0) {
      ++fullRate;
      r.channels.push_back(cell.output_idx());
    }
    // The low-rate taps come first in the blob; a cell with empty lists is written all the same.
    zhdsp_rc_add_drfir_channel(allocator, static_cast<uint32_t>(k), static_cast<uint32_t>(cell.input_idx()),
                               static_cast<uint32_t>(cell.output_idx()), drfir.delay_hi(), lo.data(), count(lo.size()),
                               hi.data(), count(hi.size()));
  }
  return fullRate;
}

// One layer of the MRFIR table: its resample word and bulk delay, and its cells by (input, output).
struct layer_data {
  int resample = 0;
  int bulk_delay = 0;
  // A map, so that the cells come out sorted by pair and a pair occurs once in a layer, however
  // often the matrix lists it.
  std::map<std::pair<int, int>, std::vector<float>> cells;
};

// Writes one factor record per usable common entry, followed by its stages in order. The overall
// factor is the product of the stage factors, so stages of 2 and 3 are announced as 6.
void writeResampleFactors(zdsp_allocator* allocator, const ep::FilterSlot& slot) {
  std::vector<zdsp_iir_section> sections;
  for (const ep::FilterCommon& common : slot.common()) {
    // An entry that holds something else reads as an unspecified resampler: counted, not written.
    const ep::ResampleCoeffsCommon& resample = common.resample();
    uint32_t product = 1;
    for (const ep::ResampleStage& stage : resample.stages()) product *= static_cast<uint32_t>(stage.factor());
    const uint32_t stages = static_cast<uint32_t>(resample.stages_size());
    if (resample.type() == ep::RESAMPLE_TYPE_IIR) {
      zhdsp_rc_add_mrfir_factor(allocator, product, 1, stages);
      for (int s = 0; s < resample.stages_size(); ++s) {
        const ep::ResampleStage& stage = resample.stages(s);
        // Reading the IIR part of a stage that holds something else would give an empty default
        // message in protobuf, and the stage would be written with no sections. The mismatch is
        // therefore an error, here and in the FIR branch.
        if (!stage.has_iir()) throw std::runtime_error("Inconsistent stage type");
        sections.clear();
        for (const ep::Biquad& b : stage.iir().biquads()) sections.push_back({b.a1(), b.a2(), b.b0(), b.b1(), b.b2()});
        zhdsp_rc_add_mrfir_factor_stage_iir(allocator, static_cast<uint32_t>(s), static_cast<uint32_t>(stage.factor()),
                                            sections.data(), count(sections.size()));
      }
    } else if (resample.type() == ep::RESAMPLE_TYPE_FIR) {
      zhdsp_rc_add_mrfir_factor(allocator, product, 0, stages);
      for (int s = 0; s < resample.stages_size(); ++s) {
        const ep::ResampleStage& stage = resample.stages(s);
        if (!stage.has_fir()) throw std::runtime_error("Inconsistent stage type");
        zhdsp_rc_add_mrfir_factor_stage_fir(allocator, static_cast<uint32_t>(s), static_cast<uint32_t>(stage.factor()),
                                            stage.fir().fir_taps().data(), count(stage.fir().fir_taps_size()));
      }
    }
  }
}

// Gathers taps cell by cell into a table indexed by layer, then writes the table layer by layer,
// because the slot nests layers inside cells while the blob nests cells inside layers. Returns the
// number of cells counted as full rate, that is, those in which no layer has an empty tap list.
int writeMrfir(zdsp_allocator* allocator, const ep::FilterSlot& slot, const ep::FilterMatrix& matrix, int latency,
               allocate_retval& r) {
  if (slot.common_size() < 1) throw std::runtime_error("No resample parts in filter");
  // The first cell fixes the layer count; a matrix without cells has no layers.
  const std::vector<const ep::FilterCell*> cells = orderedCells(matrix);
  const int layers = cells.empty() ? 0 : cells.front()->mrfir().layers_size();
  zhdsp_rc_add_mrfir_filter_header(allocator, static_cast<uint32_t>(latency), static_cast<uint32_t>(slot.common_size()),
                                   static_cast<uint32_t>(layers));
  writeResampleFactors(allocator, slot);

  std::vector<layer_data> table(static_cast<std::size_t>(layers));
  int fullRate = 0;
  for (const ep::FilterCell* ordered : cells) {
    const ep::FilterCell& cell = *ordered;
    const ep::MRFIR& mrfir = cell.mrfir();
    // The table and the header are both sized by the first cell, so a deeper cell would index past
    // the table's end. A cell with fewer layers is accepted.
    if (mrfir.layers_size() > layers) throw std::runtime_error("MRFIR cell has more layers than the first cell");
    bool full = true;
    for (int l = 0; l < mrfir.layers_size(); ++l) {
      const ep::MRFIRLayer& layer = mrfir.layers(l);
      // An empty layer adds nothing to the table and needs no layer info, but the cell no longer
      // counts as full rate.
      if (layer.fir().fir_taps_size() == 0) {
        full = false;
        continue;
      }
      // Layer l takes its resample word from entry l of the cell's info list, so the list must
      // reach at least that far.
      if (l >= mrfir.info().layers_size()) throw std::runtime_error("MRFIR layer without layer info");
      layer_data& entry = table[static_cast<std::size_t>(l)];
      // The resample word and the bulk delay are held once per layer, not per cell: when cells of
      // one layer differ, the last one in (input, output) order sets both.
      entry.resample = mrfir.info().layers(l).resample_info_variant();
      entry.bulk_delay = layer.bulk_delay();
      // Replaces what an earlier cell with the same pair stored for this layer, so the later
      // duplicate in list order wins.
      entry.cells[{cell.input_idx(), cell.output_idx()}].assign(layer.fir().fir_taps().begin(),
                                                                layer.fir().fir_taps().end());
      // Having taps in layer 0 is what puts a cell's output in the channel list, even when a
      // deeper layer is empty.
      if (l == 0) r.channels.push_back(cell.output_idx());
    }
    if (full) ++fullRate;
  }
  for (std::size_t j = 0; j < table.size(); ++j) {
    const layer_data& entry = table[j];
    // A layer without taps gets no record, but the others keep their own index: with taps in
    // layers 0 and 2, the records carry 0 and 2.
    if (entry.cells.empty()) continue;
    zhdsp_rc_add_mrfir_layer(allocator, static_cast<uint32_t>(j), entry.resample,
                             static_cast<uint32_t>(entry.bulk_delay), static_cast<uint32_t>(entry.cells.size()));
    uint32_t k = 0;
    for (const auto& [pair, taps] : entry.cells) {
      zhdsp_rc_add_mrfir_cell(allocator, k++, pair.first, pair.second, 0, taps.data(), count(taps.size()));
    }
  }
  return fullRate;
}

// Writes the HARTH section with the lowest index and ignores later ones. A missing rate in that
// section is an error; no other section is tried. The writers fill the channel list, and the
// channel counts are added afterwards.
allocate_retval allocateRoomCorrectionFilter(zdsp_allocator* allocator, const ep::FilterSlot& slot, int sampleRate,
                                             int latency) {
  const ep::FilterSection* section = nullptr;
  for (int key : sortedSectionKeys(slot)) {
    const ep::FilterSection& candidate = slot.sections().at(key);
    if (candidate.disposition() == ep::SECTION_DISPOSITION_HARTH) {
      section = &candidate;
      break;
    }
  }
  if (section == nullptr) throw std::runtime_error("No HARTH section in filter");
  const ep::FilterMatrix& matrix = matrixAt(*section, sampleRate);
  // Must come before the writers and countChannels, which use the indexes unchecked.
  checkCellIndexes(matrix);
  allocate_retval r;
  // Stays 0 for FIIR, whose writer reports no full-rate count, so the limit below does not apply
  // to it.
  int fullRate = 0;
  switch (section->filter_type()) {
    case ep::FIIR_FILTER:
      writeFiir(allocator, matrix, latency, r);
      break;
    case ep::DUAL_RATE_FILTER:
      fullRate = writeDrfir(allocator, matrix, latency, r);
      break;
    case ep::MULTI_RATE_FILTER:
      fullRate = writeMrfir(allocator, slot, matrix, latency, r);
      break;
    default:
      throw std::runtime_error("filter type not supported atm");
  }
  countChannels(matrix, r);
  // With 2 inputs and 4 outputs, at most 2 cells may be full rate.
  if (fullRate > std::min(r.n_in, r.n_out)) throw std::runtime_error("Too many full rate cells");
  return r;
}

// Writes all bass management sections, unlike the room correction writer, which takes one. The
// unnamed last parameter is the latency, which has no use here but keeps the signature
// getFilterData expects from a writer.
allocate_retval allocateTeltraFilter(zdsp_allocator* allocator, const ep::FilterSlot& slot, int sampleRate, int) {
  const std::vector<int> keys = sortedSectionKeys(slot);
  // Checked before anything is written; otherwise a slot without such a section would yield a blob
  // holding just the filter header.
  if (!hasFilterDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT)) {
    throw std::runtime_error("filter doesn't have teltra data");
  }
  zhdsp_tq_add_filter_header(allocator, 5);
  std::vector<zdsp_iir_section> sections;
  for (int key : keys) {
    const ep::FilterSection& section = slot.sections().at(key);
    // Sections are written under their own slot index, so skipping others leaves gaps: bass
    // management at 1 and 4 is written as 1 and 4, not 0 and 1.
    if (section.disposition() != ep::SECTION_DISPOSITION_BASS_MANAGEMENT) continue;
    // Each bass management section must have a matrix for the rate; one without it fails the whole
    // blob.
    const ep::FilterMatrix& matrix = matrixAt(section, sampleRate);
    checkCellIndexes(matrix);
    const uint32_t cells = static_cast<uint32_t>(matrix.cells_size());
    switch (section.filter_type()) {
      case ep::DELAYGAIN_FILTER:
        if (zhdsp_tq_add_section_header(allocator, ZHDSP_TQ_TYPE_DELAY_GAIN, static_cast<uint32_t>(key), cells) != 0) {
          throw std::runtime_error("Error adding DG section header");
        }
        // Cells keep their list order here, and k is the position in that list; orderedCells is
        // not used.
        for (int k = 0; k < matrix.cells_size(); ++k) {
          const ep::FilterCell& cell = matrix.cells(k);
          zhdsp_tq_add_delay_gain_cell(allocator, static_cast<uint32_t>(k), static_cast<uint32_t>(cell.input_idx()),
                                       static_cast<uint32_t>(cell.output_idx()), cell.delay_gain().delay(),
                                       cell.delay_gain().gain());
        }
        break;
      case ep::IIR_FILTER:
        if (zhdsp_tq_add_section_header(allocator, ZHDSP_TQ_TYPE_IIR, static_cast<uint32_t>(key), cells) != 0) {
          throw std::runtime_error("Error adding IIR section header");
        }
        for (int k = 0; k < matrix.cells_size(); ++k) {
          const ep::FilterCell& cell = matrix.cells(k);
          sections.clear();
          // All five coefficients are carried, unlike in the parallel sections of FIIR.
          for (const ep::Biquad& b : cell.iir().biquads()) sections.push_back({b.a1(), b.a2(), b.b0(), b.b1(), b.b2()});
          zhdsp_tq_add_iir_cell(allocator, static_cast<uint32_t>(k), static_cast<uint32_t>(cell.input_idx()),
                                static_cast<uint32_t>(cell.output_idx()), sections.data(), count(sections.size()));
        }
        break;
      default:
        throw std::runtime_error("Unknown filter type " + std::to_string(static_cast<int>(section.filter_type())));
    }
  }
  // Counts and channels stay empty, since getTeltraFilter passes on the blob alone.
  return allocate_retval{};
}

// Frees an auto allocator's banks on every way out.
struct AutoAllocatorGuard {
  zdsp_auto_allocator* automatic;
  ~AutoAllocatorGuard() { zdsp_auto_allocator_free(automatic); }
};

// Runs the writer twice: against a measurer (alignment 4 keeps the records back to back), then
// against an auto allocator of exactly the measured size, whose persistent bank 2 is the blob.
template <typename Writer>
std::vector<uint8_t> buildBlob(Writer writer, allocate_retval& r) {
  // The writer must request the same records in the same order both times, because the second pass
  // has exactly the measured room. It may therefore depend on nothing that changes between the two
  // calls.
  zdsp_mem_measurer measurer{};
  zdsp_allocator* measuring = zdsp_mem_measurer_init(&measurer, 4);
  // The result of this pass is dropped. Errors in the slot's content already surface here, before
  // any bank is allocated.
  writer(measuring);
  zdsp_mem_measurer_done(&measurer, false);

  zdsp_auto_allocator automatic{};
  zdsp_allocator* carving = zdsp_auto_allocator_init(&measurer, &automatic);
  AutoAllocatorGuard guard{&automatic};
  if (carving == nullptr || !zdsp_allocator_good(carving)) throw std::runtime_error("Filter blob allocation failed");
  // Assigned from a fresh result rather than added to one, so channels seen in both passes are not
  // listed twice.
  r = writer(carving);
  const auto* bytes = static_cast<const uint8_t*>(zdsp_auto_allocator_data(&automatic, 0, 2));
  const uint64_t size = zdsp_mem_measurer_size(&measurer, 0, 2);
  // A null pointer is an error only when something was measured; a size of 0 gives an empty
  // vector.
  if (size > 0 && bytes == nullptr) throw std::runtime_error("Filter blob allocation failed");
  // The bytes are copied out because the guard frees the bank on return.
  return std::vector<uint8_t>(bytes, bytes + size);
}

// Binds a writer to its slot, rate and latency, and joins the blob with the facts from the writing
// pass. If the writer throws, no partly filled result reaches the caller.
template <typename Writer>
RoomCorrectionData getFilterData(const ep::FilterSlot& slot, int sampleRate, int latency, Writer writer) {
  allocate_retval r;
  RoomCorrectionData data;
  data.blob = buildBlob([&](zdsp_allocator* a) { return writer(a, slot, sampleRate, latency); }, r);
  data.fs = sampleRate;
  data.n_in = r.n_in;
  data.n_out = r.n_out;
  data.channels = std::move(r.channels);
  return data;
}

// Frees the temporary instance's heap allocator, and with it everything allocated from it.
struct HeapGuard {
  zdsp_malloc_allocator* heap;
  ~HeapGuard() { zdsp_malloc_allocator_free(heap); }
};

// Feeds the blob to the instance in as many writes as the loader asks for, then commits it. Where
// a write ends in anything but ready, or bytes are left over, the loader is cancelled before the
// error is thrown.
void loadRoomCorrection(zhdsp* instance, const std::vector<uint8_t>& blob) {
  zhdsp_filter_loader* loader = nullptr;
  int status = zhdsp_drc_load_filter(instance, &loader, nullptr, -1);
  if (status != ZHDSP_OK || loader == nullptr) {
    throw std::runtime_error("Filter write failed with error value " + std::to_string(status));
  }
  std::size_t at = 0;
  int answer = ZHDSP_LOAD_MORE;
  while (answer == ZHDSP_LOAD_MORE) {
    std::size_t consumed = 0;
    answer = zhdsp_filter_loader_write(loader, blob.data() + at, blob.size() - at, &consumed);
    // Clamped so the position cannot pass the end: at 60 of 100 bytes, a reported 50 moves it by
    // 40.
    at += std::min(consumed, blob.size() - at);
    if (answer == ZHDSP_LOAD_MORE && consumed == 0) break; /* a loader that takes nothing would never end */
  }
  if (answer == ZHDSP_LOAD_READY) {
    // Ready with bytes left means that the blob and the loader disagree about the length, so the
    // filter is dropped instead of committed.
    if (at != blob.size()) {
      zhdsp_filter_loader_cancel(loader);
      throw std::runtime_error("Loading filter not all data consumed");
    }
    if (zhdsp_filter_loader_commit(loader) != ZHDSP_LOAD_SUCCESS) throw std::runtime_error("Filter commit failed");
    return;
  }
  // Also reached when the loader still wants more but took nothing, as it may when the blob ends
  // too early.
  zhdsp_filter_loader_cancel(loader);
  throw std::runtime_error("Filter write failed with error value " + std::to_string(answer));
}

}  // namespace

RoomCorrectionData getRoomCorrectionFilter(const ep::FilterSlot& slot, int sampleRate, int latency) {
  return getFilterData(slot, sampleRate, latency, allocateRoomCorrectionFilter);
}

// The 0 is a placeholder latency, which the teltra writer ignores.
std::vector<uint8_t> getTeltraFilter(const ep::FilterSlot& slot, int sampleRate) {
  return getFilterData(slot, sampleRate, 0, allocateTeltraFilter).blob;
}

// Validates the data, builds a temporary instance at the filter's own rate, loads the filter,
// derives one high-pass filter per full-rate channel and packs the results. The instance lives
// until return, as the coefficients are allocated from the same heap.
std::vector<uint8_t> getSubSamplingFilter(const RoomCorrectionData& data, int factor, int* meanDelay) {
  // The starting value lies above the accepted types, so a blob shorter than 8 bytes is refused by
  // the same test as an unknown type. The type is read from byte offset 4; memcpy avoids an
  // unaligned access.
  uint32_t topology = 0xffffffffu;
  if (data.blob.size() >= 8) std::memcpy(&topology, data.blob.data() + 4, sizeof topology);
  if (topology > ZHDSP_RC_TYPE_MRFIR) throw std::runtime_error("Unknown filter type");

  // The counts come from a transferred filter: refuse before sizing anything by them.
  if (data.n_in > ZDSP_MAX_CHANNELS || data.n_out > ZDSP_MAX_CHANNELS) {
    throw std::runtime_error("Filter has more channels than the runtime supports");
  }
  // One path per channel that exists on both sides: 2 inputs and 6 outputs give 2. The channel
  // list may be longer; its first n entries are used.
  const int n = std::min(data.n_in, data.n_out);
  if (n < 1) throw std::runtime_error("Sub-sampling filter needs at least one channel");
  if (static_cast<int>(data.channels.size()) < n) {
    throw std::runtime_error("Sub-sampling filter needs " + std::to_string(n) + " full-rate channels, the filter has " +
                             std::to_string(data.channels.size()));
  }

  zhdsp_config config = *zhdsp_get_default_config();
  config.dsp_gain = 1.0f;
  config.use_reframer = 0;
  config.harth_topology = static_cast<zhdsp_harth_topology>(topology);
  config.teltra_topology = topology == ZHDSP_RC_TYPE_FIIR ? ZHDSP_TELTRA_TOPOLOGY_NONE : ZHDSP_TELTRA_TOPOLOGY_FULL;
  // A cell the device loads must load here too: a default instance's 10 ms full-rate line refused
  // room filters whose full-rate part starts later, which then played at 48 kHz and not at 96.
  config.drfir_hi_delay_ms = kDeviceFullRateDelayMs;
  std::vector<zhdsp_input_group> groups(static_cast<std::size_t>(data.n_in), 1);
  std::vector<zhdsp_speaker_type> speakers(static_cast<std::size_t>(data.n_out), ZHDSP_SPEAKER_FULL_RANGE);
  zhdsp_io_config io{};
  io.num_inputs = data.n_in;
  io.input_groups = groups.data();
  io.num_outputs = data.n_out;
  io.speaker_types = speakers.data();

  constexpr int kBlock = 256;
  zdsp_malloc_allocator heap{};
  zdsp_allocator* allocator = zdsp_malloc_allocator_init(0, &heap);
  // Set up before anything is allocated, so the throws below release the instance and the
  // coefficients too.
  HeapGuard guard{&heap};
  zhdsp* instance = nullptr;
  int status = zhdsp_alloc(allocator, &instance, &config, &io, data.fs, data.fs, kBlock);
  if (status != ZHDSP_OK) throw std::runtime_error("zhdsp_alloc failed with " + std::to_string(status));
  status = zhdsp_init(instance, &config, &io, data.fs, data.fs, kBlock);
  if (status != ZHDSP_OK) throw std::runtime_error("zhdsp_init failed with " + std::to_string(status));
  loadRoomCorrection(instance, data.blob);
  zhdsp_drc_enable(instance, 1);
  zdsp_processor* processor = zhdsp_rt_get_processor(instance);

  std::vector<float*> coefficients(static_cast<std::size_t>(n), nullptr);
  std::vector<int> delays(static_cast<std::size_t>(n), 0);
  // Starts negative so that a call that reports success without setting the tap count is caught
  // below.
  int numTaps = -1;
  status = zdsp_sub_sampling_init_hp_filters(allocator, coefficients.data(), delays.data(), data.channels.data(), n,
                                             processor, factor == 2 ? 0 : 1, 0, data.n_in, data.n_out, kBlock * factor,
                                             &numTaps);
  // Delays count samples at the raised rate. At 48000 Hz and factor 2, 4800 samples are exactly 50
  // ms and pass, while 4801 are refused. This runs before the status is examined, so an excessive
  // delay is reported as such even if the call also failed.
  for (int d : delays) {
    const float ms = static_cast<float>(d) * 1000.0f / static_cast<float>(data.fs * factor);
    if (ms > 50.0f) {
      char text[64];
      std::snprintf(text, sizeof text, "Delay too large: %f ms", static_cast<double>(ms));
      throw std::runtime_error(text);
    }
  }
  if (status == ZDSP_ERR_STATE) {
    // Negative delays: cells whose band starts before the room correction's latency, as a dual-rate
    // cell with an early full-rate part does. The runtime puts the cell behind that same latency,
    // so it plays as designed unless the cell would have to start before the input.
    const int ahead = zdsp_processor_get_latency(processor) * factor;
    // Cleared first, then set again if any delay stays negative after adding the latency. With a
    // latency of 64 and factor 2, ahead is 128: a delay of -100 passes, one of -130 brings the
    // error back.
    status = ZDSP_OK;
    for (int d : delays) {
      if (d + ahead < 0) status = ZDSP_ERR_STATE;
    }
  }
  if (status != 0) throw std::runtime_error("zdsp_sub_sampling_init_hp_filters: " + std::to_string(status));
  if (numTaps < 0) throw std::runtime_error("zdsp_sub_sampling_init_hp_filters resulted in invalid num_taps");

  // Entry i ties together channel i of the list, its delay and its coefficients; the tap count is
  // shared by all cells.
  auto writer = [&](zdsp_allocator* a) {
    zhdsp_sub_sampling_add_filter_header(a, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) {
      zhdsp_sub_sampling_add_cell(a, static_cast<uint32_t>(i), static_cast<uint32_t>(data.channels[i]), delays[i],
                                  coefficients[i], numTaps);
    }
    return allocate_retval{};
  };
  allocate_retval unused;
  std::vector<uint8_t> blob = buildBlob(writer, unused);
  // The mean is given in samples at the filter's own rate: delays 97 and 100 with factor 2 give
  // 197 / 4 = 49, rounded toward zero. The 64-bit sum cannot overflow for so few channels.
  if (meanDelay != nullptr) {
    int64_t sum = 0;
    for (int d : delays) sum += d;
    *meanDelay = static_cast<int>(sum / (static_cast<int64_t>(n) * factor));
  }
  return blob;
}

// Looks at the section with the lowest index alone, so a rate listed here may be missing from
// another section, and the blob getters can still throw for it. A slot without sections gives an
// empty list.
std::vector<int> getFilterSampleRates(const ep::FilterSlot& slot, bool includeZero) {
  std::vector<int> rates;
  const std::vector<int> keys = sortedSectionKeys(slot);
  if (keys.empty()) return rates;
  for (const auto& entry : slot.sections().at(keys.front()).rates()) {
    if (entry.first != 0 || includeZero) rates.push_back(entry.first);
  }
  // The rates map promises no order, so the result is sorted to be repeatable.
  std::sort(rates.begin(), rates.end());
  return rates;
}

// Tells that such a section exists, not that it has a matrix for a given rate.
bool hasFilterDisposition(const ep::FilterSlot& slot, ep::SectionDisposition disposition) {
  for (const auto& entry : slot.sections()) {
    if (entry.second.disposition() == disposition) return true;
  }
  return false;
}

// Pairs are (gain in dB, delay in ms) in the slot's order; the position in the list is all that
// identifies an entry.
std::vector<std::pair<float, float>> getSpeakerAlignment(const ep::FilterSlot& slot) {
  std::vector<std::pair<float, float>> alignment;
  for (const ep::GainDelay& g : slot.gain_delay()) alignment.emplace_back(g.gain_db(), g.delay_ms());
  return alignment;
}

// Pairs are (input index, frequency) in the slot's order. Repeated inputs are kept, and the
// indexes are not range-checked here.
std::vector<std::pair<int, float>> getCrossoverInformation(const ep::FilterSlot& slot) {
  std::vector<std::pair<int, float>> crossovers;
  for (const ep::FilterCrossover& c : slot.crossover_info()) crossovers.emplace_back(c.input_idx(), c.frequency());
  return crossovers;
}

}  // namespace filter::zhdsp_rt
