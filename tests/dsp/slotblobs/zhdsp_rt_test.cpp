// Filter slot to runtime blobs: the room-correction blob and its failures, the sub-sampling build
// on a temporary runtime, and the slot queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "slotblobs/ZhdspRt.h"
#include "zhdsp/zhdsp.h"

namespace {

namespace ep = zio::endpoint;
namespace rt = filter::zhdsp_rt;

// Initialises only when no configuration is current, so several tests can call it in any order in
// one process. ASSERT_EQ needs a void function and returns from this helper alone; a caller
// carries on after a failed init.
void initLibrary() {
  if (zhdsp_lib_get_current_config() == nullptr) {
    ASSERT_EQ(zhdsp_lib_init(nullptr), 0);
  }
}

// The feedback terms come first, in the order a1 a2 b0 b1 in which the FIIR blob stores them. Five
// floats in a row are easy to swap, and the compiler will not notice.
ep::Biquad biquad(float a1, float a2, float b0, float b1, float b2) {
  ep::Biquad b;
  b.set_a1(a1);
  b.set_a2(a2);
  b.set_b0(b0);
  b.set_b1(b1);
  b.set_b2(b2);
  return b;
}

// The nested messages are created inside the loops, so an empty list leaves its part untouched: no
// taps gives a cell with only biquads, and two empty lists give a cell with indexes alone. The
// refusal cases depend on this.
void addFiirCell(ep::FilterMatrix& m, int in, int out, std::vector<float> taps, std::vector<ep::Biquad> biquads) {
  ep::FilterCell* cell = m.add_cells();
  cell->set_input_idx(in);
  cell->set_output_idx(out);
  for (float t : taps) cell->mutable_fiir()->mutable_fir()->add_fir_taps(t);
  for (const auto& b : biquads) *cell->mutable_fiir()->mutable_iir()->add_biquads() = b;
}

// The map's operator[] creates the section on first use and returns the same one for a repeated
// key, whose type is then overwritten. The reference points into the slot and must not outlive it.
ep::FilterSection& harth(ep::FilterSlot& slot, int key, ep::FilterType type) {
  ep::FilterSection& s = (*slot.mutable_sections())[key];
  s.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  s.set_filter_type(type);
  return s;
}

// Copies the bytes instead of casting the pointer, since a byte buffer carries no promise of
// alignment for 32-bit reads. Words come out in host byte order, and one to three trailing bytes
// would be dropped by the division.
std::vector<uint32_t> words(const std::vector<uint8_t>& blob) {
  std::vector<uint32_t> w(blob.size() / 4);
  std::memcpy(w.data(), blob.data(), w.size() * 4);
  return w;
}

// Reinterprets the bit pattern; a plain conversion would turn the stored bits of 1.0f into a huge
// number instead of 1.0f.
float asFloat(uint32_t w) {
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

TEST(SlotBlobs, FiirBlobCarriesEachDiagonalCellInChannelOrderWithoutB2) {
  // The slot lists channel 1 first; the blob and the channel list go by channel.
  ep::FilterSlot slot;
  // The rate entry is created by operator[], and m stays a reference into the slot, so cells added
  // through it are seen by the builder below.
  ep::FilterMatrix& m = (*harth(slot, 0, ep::FIIR_FILTER).mutable_rates())[48000];
  // The value 9.0f for b2 appears nowhere else in the input, so a b2 that slipped into the blob
  // would shift the words after it and change the size.
  addFiirCell(m, 1, 1, {0.5f, 0.25f}, {biquad(-0.5f, 0.1f, 1.0f, 0.2f, 9.0f)});
  addFiirCell(m, 0, 0, {1.0f}, {biquad(0.1f, 0.2f, 0.3f, 0.4f, 0.5f), biquad(0.6f, 0.7f, 0.8f, 0.9f, 1.0f)});
  rt::RoomCorrectionData data = rt::getRoomCorrectionFilter(slot, 48000, 77);
  EXPECT_EQ(data.fs, 48000);
  EXPECT_EQ(data.n_in, 2);
  EXPECT_EQ(data.n_out, 2);
  EXPECT_EQ(data.channels, (std::vector<int>{0, 1}));
  const std::vector<uint32_t> w = words(data.blob);
  // Four header words, then per cell three counts, its taps and four floats per biquad: 4 + 12 + 9
  // = 25 words. Channel 0 fills words 4 to 15 and channel 1 words 16 to 24. The size is asserted
  // first because the indexing below would otherwise run past the end.
  ASSERT_EQ(w.size(), 4u + (3 + 1 + 8) + (3 + 2 + 4));
  // The second word tells the filter kind: 0 here, 1 for the dual-rate blob and 2 for the
  // multi-rate one in the tests below. The third is the number passed by the caller, the fourth
  // the cell count.
  EXPECT_EQ((std::vector<uint32_t>(w.begin(), w.begin() + 4)), (std::vector<uint32_t>{1, 0, 77, 2}));
  // channel 0: header, one tap, two sections a1 a2 b0 b1 (b2 nowhere)
  EXPECT_EQ((std::vector<uint32_t>(w.begin() + 4, w.begin() + 7)), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(asFloat(w[7]), 1.0f);
  EXPECT_EQ(asFloat(w[8]), 0.1f);
  EXPECT_EQ(asFloat(w[11]), 0.4f);
  // Word 12 starts the second biquad, directly after b1 of the first in word 11. If b2 were
  // stored, 0.5 would stand here instead of 0.6.
  EXPECT_EQ(asFloat(w[12]), 0.6f);
  EXPECT_EQ(asFloat(w[15]), 0.9f);
  // channel 1: its two taps and one section (b2 = 9 nowhere)
  EXPECT_EQ((std::vector<uint32_t>(w.begin() + 16, w.begin() + 19)), (std::vector<uint32_t>{1, 2, 1}));
  EXPECT_EQ(asFloat(w[19]), 0.5f);
  EXPECT_EQ(asFloat(w[20]), 0.25f);
  EXPECT_EQ(asFloat(w[21]), -0.5f);
  EXPECT_EQ(asFloat(w[24]), 0.2f);

  // No cells: a header-only blob.
  ep::FilterSlot empty;
  (*harth(empty, 0, ep::FIIR_FILTER).mutable_rates())[44100];
  // The rate exists with an empty matrix, so the lookup succeeds and the result is an empty
  // filter, not a missing-rate exception.
  data = rt::getRoomCorrectionFilter(empty, 44100, 0);
  EXPECT_EQ(words(data.blob), (std::vector<uint32_t>{1, 0, 0, 0}));
  EXPECT_EQ(data.n_in, 0);
  EXPECT_EQ(data.n_out, 0);
  EXPECT_TRUE(data.channels.empty());
}

TEST(SlotBlobs, RefusesSlotsItCannotConvertWithTheirTexts) {
  // Each make function fills a slot that starts empty, and text must match the exception message
  // in full.
  struct Case {
    const char* name;
    std::function<void(ep::FilterSlot&)> make;
    std::string text;
  };
  // Uses section key 4, so these cases also show that the room correction need not sit at index 0.
  // The cases capture this lambda by reference, which holds as they run within this test.
  auto fiir = [](ep::FilterSlot& s) -> ep::FilterMatrix& {
    return (*harth(s, 4, ep::FIIR_FILTER).mutable_rates())[48000];
  };
  const Case cases[] = {
      {"no sections", [](ep::FilterSlot&) {}, "No HARTH section in filter"},
      {"only bass management",
       [](ep::FilterSlot& s) { (*s.mutable_sections())[0].set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT); },
       "No HARTH section in filter"},
      {"other rates only",
       [](ep::FilterSlot& s) {
         // Naming a key is enough to insert it with an empty matrix. 48000 lies between the two
         // rates, so the refusal shows that the lookup is exact and takes no neighbouring rate.
         auto& r = *harth(s, 0, ep::FIIR_FILTER).mutable_rates();
         r[44100];
         r[96000];
       },
       "sample rate not found: 48000"},
      {"IIR room correction", [](ep::FilterSlot& s) { (*harth(s, 0, ep::IIR_FILTER).mutable_rates())[48000]; },
       "filter type not supported atm"},
      {"off diagonal", [&](ep::FilterSlot& s) { addFiirCell(fiir(s), 0, 1, {1.0f}, {biquad(0, 0, 1, 0, 0)}); },
       "off diagonal element not supported for FIIR"},
      {"no taps", [&](ep::FilterSlot& s) { addFiirCell(fiir(s), 0, 0, {}, {biquad(0, 0, 1, 0, 0)}); },
       "FIIR empty coeffs"},
      {"no biquads", [&](ep::FilterSlot& s) { addFiirCell(fiir(s), 0, 0, {1.0f}, {}); }, "FIIR empty coeffs"},
      {"cell of another kind",
       [&](ep::FilterSlot& s) {
         // The cell does hold a tap, but in its dual-rate part. Read as FIIR it has neither taps
         // nor biquads, hence the same text as for empty coefficients.
         ep::FilterCell* c = fiir(s).add_cells();
         c->mutable_drfir()->mutable_fir_hi()->add_fir_taps(1.0f);
       },
       "FIIR empty coeffs"},
  };
  for (const Case& c : cases) {
    ep::FilterSlot slot;
    c.make(slot);
    try {
      // The result is dropped because only the exception counts. If the call returns, the next
      // line records a failure and the loop goes on to the other cases.
      rt::getRoomCorrectionFilter(slot, 48000, 0);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
  // The missing rate is its own exception type.
  ep::FilterSlot slot;
  auto& rates = *harth(slot, 0, ep::FIIR_FILTER).mutable_rates();
  rates[44100];
  rates[48000];
  // Only the specific type is caught here, so a plain runtime_error with the same text would
  // escape and fail the test. The loop above catches the same exception through its runtime_error
  // base.
  try {
    rt::getRoomCorrectionFilter(slot, 96000, 0);
    ADD_FAILURE() << "no exception";
  } catch (const rt::SampleRateNotFoundException& e) {
    EXPECT_STREQ(e.what(), "sample rate not found: 96000");
  }
}

TEST(SlotBlobs, TheLowestSectionIndexWinsAmongHarthSections) {
  // Whatever order the map iterates in, section 3 is the room correction, not 7 or 12.
  for (int round = 0; round < 3; ++round) {
    ep::FilterSlot slot;
    // Section 3 is inserted second, third and first in the three rounds, so neither first-inserted
    // nor last-inserted could pass for lowest index throughout.
    const int keys[3][3] = {{7, 3, 12}, {12, 7, 3}, {3, 12, 7}};
    for (int key : keys[round]) {
      // Section 3 alone has 48000 and uses channel 0; sections 7 and 12 have 44100 and use channel
      // 1. Both the rate found and the channel list therefore reveal which section was taken.
      auto& m = (*harth(slot, key, ep::FIIR_FILTER).mutable_rates())[key == 3 ? 48000 : 44100];
      addFiirCell(m, key == 3 ? 0 : 1, key == 3 ? 0 : 1, {1.0f}, {biquad(0, 0, 1, 0, 0)});
    }
    EXPECT_EQ(rt::getRoomCorrectionFilter(slot, 48000, 0).channels, std::vector<int>{0});
    // Sections 7 and 12 do have 44100, yet the call throws: the section is chosen first and the
    // rate is looked up in that one only, with no fallback to another section.
    EXPECT_THROW(rt::getRoomCorrectionFilter(slot, 44100, 0), rt::SampleRateNotFoundException);
  }
}

TEST(SlotBlobs, QueriesReadTheSlot) {
  ep::FilterSlot slot;
  // A slot without sections yields an empty list here, whereas building a blob from such a slot
  // throws.
  EXPECT_TRUE(rt::getFilterSampleRates(slot, true).empty());
  auto& first = *harth(slot, 2, ep::FIIR_FILTER).mutable_rates();
  // The rates go in unsorted and include 0, so the ascending results below come from the query and
  // not from the insertion order.
  for (int rate : {96000, 0, 44100, 192000, 48000}) first[rate];
  auto& bm = (*slot.mutable_sections())[5];
  bm.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
  (*bm.mutable_rates())[32000];
  // The flag decides whether rate 0 is listed: false drops it, true keeps it at the front. The
  // 32000 of the bass management section is missing from both lists, since the rates are those of
  // the room correction section.
  EXPECT_EQ(rt::getFilterSampleRates(slot, false), (std::vector<int>{44100, 48000, 96000, 192000}));
  EXPECT_EQ(rt::getFilterSampleRates(slot, true), (std::vector<int>{0, 44100, 48000, 96000, 192000}));

  EXPECT_TRUE(rt::hasFilterDisposition(slot, ep::SECTION_DISPOSITION_BASS_MANAGEMENT));
  EXPECT_TRUE(rt::hasFilterDisposition(slot, ep::SECTION_DISPOSITION_HARTH));
  EXPECT_FALSE(rt::hasFilterDisposition(slot, ep::SECTION_DISPOSITION_INPUT_EQ));

  // Inputs are added as 3, then 1, to tell stored order from input order.
  for (auto [input, gain, delay] : {std::tuple{3, -2.5f, 1.25f}, std::tuple{1, 0.5f, 0.0f}}) {
    ep::GainDelay* g = slot.add_gain_delay();
    g->set_input_idx(input);
    g->set_gain_db(gain);
    g->set_delay_ms(delay);
  }
  using Alignment = std::vector<std::pair<float, float>>;
  // The pairs are gain and delay in stored order, and the input index is not part of them. Sorting
  // by input would put 0.5 dB first.
  EXPECT_EQ(rt::getSpeakerAlignment(slot), (Alignment{{-2.5f, 1.25f}, {0.5f, 0.0f}}));
  for (auto [input, frequency] : {std::pair{2, 80.0f}, std::pair{0, 120.5f}}) {
    ep::FilterCrossover* c = slot.add_crossover_info();
    c->set_input_idx(input);
    c->set_frequency(frequency);
  }
  using Crossovers = std::vector<std::pair<int, float>>;
  // Unlike the alignment, each crossover keeps its input index beside the frequency. Input 2 stays
  // ahead of input 0, so the stored order is kept here too.
  EXPECT_EQ(rt::getCrossoverInformation(slot), (Crossovers{{2, 80.0f}, {0, 120.5f}}));
}

// A diagonal FIIR room correction at 48000 Hz: an impulse head and a decaying tail per channel.
rt::RoomCorrectionData fiirData(int channels, int rate, int taps) {
  // The slot is local, but the data returned is a separate value that the callers go on to modify
  // freely.
  ep::FilterSlot slot;
  ep::FilterMatrix& m = (*harth(slot, 0, ep::FIIR_FILTER).mutable_rates())[rate];
  for (int c = 0; c < channels; ++c) {
    std::vector<float> head(static_cast<std::size_t>(taps), 0.0f);
    // Each channel gets its impulse one sample later, which lets a test tell the channels apart by
    // delay. The tap count must exceed 10 + c for the last channel: three channels need at least
    // 13 taps.
    head[static_cast<std::size_t>(10 + c)] = 1.0f;
    // The biquad gives the tail, and it cannot be left out: a FIIR cell without biquads is refused
    // as empty.
    addFiirCell(m, c, c, head, {biquad(-0.5f, 0.0f, 0.01f, 0.0f, 0.0f)});
  }
  return rt::getRoomCorrectionFilter(slot, rate, 0);
}

TEST(SlotBlobs, SubSamplingBuildDesignsOneCellPerChannel) {
  initLibrary();
  for (int factor : {2, 4}) {
    rt::RoomCorrectionData data = fiirData(3, 48000, 64);
    // Starts at a value that a delay near 10 samples cannot produce, so an output left unwritten
    // would show in the last check.
    int mean = -1;
    std::vector<uint8_t> blob = rt::getSubSamplingFilter(data, factor, &mean);
    const std::vector<uint32_t> w = words(blob);
    // The length grows with the factor: 32 taps for factor 2 and 64 for factor 4. The blob then
    // has 2 + 3 x 36 = 110 or 2 + 3 x 68 = 206 words.
    const uint32_t taps = 16u * factor;
    ASSERT_EQ(w.size(), 2u + 3 * (4 + taps)) << factor;
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(w[1], 3u);
    int sum = 0;
    for (uint32_t i = 0; i < 3; ++i) {
      // A cell is input, output, delay and tap count, followed by the taps, so cells lie 4 + taps
      // words apart.
      const uint32_t* cell = &w[2 + i * (4 + taps)];
      EXPECT_EQ(cell[0], i);
      EXPECT_EQ(cell[1], i);
      EXPECT_EQ(cell[3], taps);
      // The delay is read back as signed, because an unsigned word would turn a small negative
      // delay into a huge one and spoil the sum.
      sum += static_cast<int32_t>(cell[2]);
      // The impulse at low-rate sample 10 + i lies near full-rate sample factor x (10 + i).
      EXPECT_NEAR(static_cast<int32_t>(cell[2]), factor * (10 + static_cast<int>(i)), 2 * taps) << factor;
    }
    // The cell delays count full-rate samples while the mean counts low-rate ones, hence the
    // division by the factor as well as by three cells. Integer division drops the fraction: a sum
    // of 70 at factor 2 gives 11.
    EXPECT_EQ(mean, sum / (3 * factor));
  }
}

TEST(SlotBlobs, SubSamplingBuildRefusals) {
  initLibrary();
  struct Case {
    const char* name;
    std::function<void(rt::RoomCorrectionData&)> change;
    std::string text;
  };
  // The changes are made to a valid two-channel blob. Byte 4 is the low byte of the kind word on a
  // little-endian host, so setting it to 3 turns 0 into 3. Cutting the blob to 6 bytes leaves that
  // word half present, which gives the same text.
  const Case cases[] = {
      {"topology word 3", [](rt::RoomCorrectionData& d) { d.blob[4] = 3; }, "Unknown filter type"},
      {"topology word -1", [](rt::RoomCorrectionData& d) { std::memset(d.blob.data() + 4, 0xff, 4); },
       "Unknown filter type"},
      {"truncated blob", [](rt::RoomCorrectionData& d) { d.blob.resize(6); }, "Unknown filter type"},
      {"blob cut short", [](rt::RoomCorrectionData& d) { d.blob.resize(d.blob.size() - 4); },
       "Filter write failed with error value 6"},
      {"bytes left over", [](rt::RoomCorrectionData& d) { d.blob.insert(d.blob.end(), 8, 0); },
       "Loading filter not all data consumed"},
      {"fewer channels than cells", [](rt::RoomCorrectionData& d) { d.channels.pop_back(); },
       "Sub-sampling filter needs 2 full-rate channels, the filter has 1"},
      {"channel index beyond the runtime", [](rt::RoomCorrectionData& d) { d.n_in = 1000000000; },
       "Filter has more channels than the runtime supports"},
      {"no channels", [](rt::RoomCorrectionData& d) { d.n_out = 0; }, "Sub-sampling filter needs at least one channel"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since the change edits the data in place.
    rt::RoomCorrectionData data = fiirData(2, 48000, 64);
    c.change(data);
    try {
      rt::getSubSamplingFilter(data, 2);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
  // The temporary instance has the default sizes (1024 FIIR taps), whatever the filter needs.
  try {
    // The room-correction builder accepts 2048 taps, so the refusal comes from the filter write.
    // The call that builds the data is inside the try as well, and the text tells the two sources
    // apart.
    rt::getSubSamplingFilter(fiirData(1, 48000, 2048), 2);
    ADD_FAILURE() << "2048 taps: no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Filter write failed with error value 3");
  }
}

}  // namespace

namespace {

// A count of zero leaves that FIR untouched, while the high-part delay is set in either case. A
// cell with hi = 0 thus has a dual-rate part but no full-rate taps.
void addDrfirCell(ep::FilterMatrix& m, int in, int out, int lo, int hi) {
  ep::FilterCell* cell = m.add_cells();
  cell->set_input_idx(in);
  cell->set_output_idx(out);
  cell->mutable_drfir()->set_delay_hi(5);
  for (int k = 0; k < lo; ++k) cell->mutable_drfir()->mutable_fir_lo()->add_fir_taps(1.0f);
  for (int k = 0; k < hi; ++k) cell->mutable_drfir()->mutable_fir_hi()->add_fir_taps(2.0f);
}

TEST(SlotBlobs, DrfirFullRateCellsMakeTheChannelList) {
  ep::FilterSlot slot;
  ep::FilterMatrix& m = (*harth(slot, 1, ep::DUAL_RATE_FILTER).mutable_rates())[48000];
  addDrfirCell(m, 0, 0, 8, 4);
  addDrfirCell(m, 1, 0, 8, 0);  // low-rate taps only: written, not a full-rate cell
  addDrfirCell(m, 1, 1, 8, 4);
  rt::RoomCorrectionData data = rt::getRoomCorrectionFilter(slot, 48000, 12);
  EXPECT_EQ(data.channels, (std::vector<int>{0, 1}));
  EXPECT_EQ(data.n_in, 2);
  EXPECT_EQ(data.n_out, 2);
  const std::vector<uint32_t> w = words(data.blob);
  // The last word counts three cells although only two reach the channel list: the low-rate cell
  // is part of the blob. The kind word is 1 for dual-rate.
  EXPECT_EQ((std::vector<uint32_t>(w.begin(), w.begin() + 4)), (std::vector<uint32_t>{1, 1, 12, 3}));
  // m still refers to the matrix in the slot, so the filter can be extended after a build. Cells
  // (0, 0), (1, 1) and now (0, 1) have full-rate taps, which makes three for two channels.
  addDrfirCell(m, 0, 1, 8, 4);
  try {
    rt::getRoomCorrectionFilter(slot, 48000, 0);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Too many full rate cells");
  }
}

}  // namespace

namespace {

// Position of a run of words in the blob; npos when absent.
std::size_t find(const std::vector<uint32_t>& w, const std::vector<uint32_t>& run) {
  // Finds the first match at any word offset, not only at the start of a record, so a run must be
  // distinctive enough not to occur by chance among other words.
  auto it = std::search(w.begin(), w.end(), run.begin(), run.end());
  return it == w.end() ? std::string::npos : static_cast<std::size_t>(it - w.begin());
}

// The reverse of asFloat, which lets float values be searched for in a blob as exact words.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

void addMrfirCell(ep::FilterMatrix& m, int in, int out, std::vector<int> tapsPerLayer) {
  ep::FilterCell* cell = m.add_cells();
  cell->set_input_idx(in);
  cell->set_output_idx(out);
  for (std::size_t l = 0; l < tapsPerLayer.size(); ++l) {
    ep::MRFIRLayer* layer = cell->mutable_mrfir()->add_layers();
    // Delay and variant follow from the layer number: layer 0 gets 3 and 7, layer 1 gets 13 and 8.
    // The layer searches in the blob test rely on these numbers.
    layer->set_bulk_delay(static_cast<int>(10 * l + 3));
    // The tap value names the cell, for example 10 for cell (1, 0) and 1 for cell (0, 1). It is
    // computed from the indexes, so they must stay small enough for int. A layer with zero taps is
    // still added, with its delay and info.
    for (int k = 0; k < tapsPerLayer[l]; ++k) layer->mutable_fir()->add_fir_taps(static_cast<float>(in * 10 + out));
    cell->mutable_mrfir()->mutable_info()->add_layers()->set_resample_info_variant(static_cast<int>(l + 7));
  }
}

ep::FilterSlot mrfirSlot() {
  ep::FilterSlot slot;
  ep::FilterMatrix& m = (*harth(slot, 0, ep::MULTI_RATE_FILTER).mutable_rates())[48000];
  // The cells are added with input 1 first, so the ordering checks cannot pass on insertion order
  // alone.
  addMrfirCell(m, 1, 0, {4, 4});
  addMrfirCell(m, 0, 1, {4, 4});
  addMrfirCell(m, 1, 1, {0, 4});  // no taps in layer 0: not a full-rate cell, no channel
  // The order of the common entries matters to the tests: entry 0 is the IIR resampler with
  // factors 2 and 4, entry 1 the FIR resampler with factor 3. The refusal cases reach for them by
  // position.
  ep::ResampleCoeffsCommon* iir = slot.add_common()->mutable_resample();
  iir->set_type(ep::RESAMPLE_TYPE_IIR);
  for (int f : {2, 4}) {
    ep::ResampleStage* stage = iir->add_stages();
    stage->set_factor(f);
    *stage->mutable_iir()->add_biquads() = biquad(0.1f, 0.2f, 0.3f, 0.4f, 7.5f);
  }
  ep::ResampleCoeffsCommon* fir = slot.add_common()->mutable_resample();
  fir->set_type(ep::RESAMPLE_TYPE_FIR);
  ep::ResampleStage* stage = fir->add_stages();
  stage->set_factor(3);
  stage->mutable_fir()->add_fir_taps(0.5f);
  return slot;
}

TEST(SlotBlobs, MrfirBlobGroupsCellsByLayerInIndexOrder) {
  ep::FilterSlot slot = mrfirSlot();
  rt::RoomCorrectionData data = rt::getRoomCorrectionFilter(slot, 48000, 9);
  // Full-rate outputs in input order: input 0's full-rate path ends at output 1, input 1's at 0.
  EXPECT_EQ(data.channels, (std::vector<int>{1, 0}));
  EXPECT_EQ(data.n_in, 2);
  EXPECT_EQ(data.n_out, 2);
  const std::vector<uint32_t> w = words(data.blob);
  EXPECT_EQ((std::vector<uint32_t>(w.begin(), w.begin() + 3)), (std::vector<uint32_t>{1, 2, 9}));
  EXPECT_NE(find(w, {2, 2}), std::string::npos);                    // two factors, two layers
  EXPECT_NE(find(w, {bits(0.4f), bits(7.5f)}), std::string::npos);  // the resampler biquad keeps b2
  // Cell (1, 1) has no taps in layer 0 and is not counted there, so layer 0 has two cells and
  // layer 1 has all three.
  const std::size_t layer0 = find(w, {0, 7, 3, 2});                 // layer 0: variant 7, bulk delay 3, two cells
  const std::size_t layer1 = find(w, {1, 8, 13, 3});                // layer 1: three cells
  ASSERT_NE(layer0, std::string::npos);
  ASSERT_NE(layer1, std::string::npos);
  EXPECT_LT(layer0, layer1);
  // Within a layer the cells follow (input, output) order: (0, 1) before (1, 0).
  EXPECT_LT(find(w, {0, 0, 1, 0, 4}), find(w, {1, 1, 0, 0, 4}));

  // Here each function spoils a valid slot from mrfirSlot, so that only the named defect can cause
  // the refusal.
  struct Case {
    const char* name;
    std::function<void(ep::FilterSlot&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"no resample parts", [](ep::FilterSlot& s) { s.clear_common(); }, "No resample parts in filter"},
      {"IIR factor with a FIR stage",
       [](ep::FilterSlot& s) { s.mutable_common(0)->mutable_resample()->mutable_stages(1)->mutable_fir(); },
       "Inconsistent stage type"},
      {"FIR factor with an IIR stage",
       [](ep::FilterSlot& s) { s.mutable_common(1)->mutable_resample()->mutable_stages(0)->mutable_iir(); },
       "Inconsistent stage type"},
      {"more layers than the first cell",
       [](ep::FilterSlot& s) {
         // The added cell has three layers against two in the first cell, (1, 0), which sets the
         // layer count.
         addMrfirCell(s.mutable_sections()->at(0).mutable_rates()->at(48000), 1, 1, {4, 4, 4});
       },
       "MRFIR cell has more layers than the first cell"},
      {"too many full-rate cells",
       [](ep::FilterSlot& s) {
         // Cells (1, 0) and (0, 1) already use up the two channels, and (0, 0) becomes the third
         // full-rate cell. The existing (1, 1) does not count, having no taps in layer 0.
         addMrfirCell(s.mutable_sections()->at(0).mutable_rates()->at(48000), 0, 0, {4, 4});
       },
       "Too many full rate cells"},
  };
  for (const Case& c : cases) {
    ep::FilterSlot changed = mrfirSlot();
    c.change(changed);
    try {
      rt::getRoomCorrectionFilter(changed, 48000, 0);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
}

ep::FilterSection& bassManagement(ep::FilterSlot& slot, int key, ep::FilterType type) {
  ep::FilterSection& s = (*slot.mutable_sections())[key];
  s.set_disposition(ep::SECTION_DISPOSITION_BASS_MANAGEMENT);
  s.set_filter_type(type);
  return s;
}

TEST(SlotBlobs, TeltraBlobTakesTheBassManagementSectionsInIndexOrder) {
  ep::FilterSlot slot;
  // Section 4 is created before section 1, so finding section 1 first in the blob shows that the
  // index decides.
  ep::FilterCell* dg = (*bassManagement(slot, 4, ep::DELAYGAIN_FILTER).mutable_rates())[48000].add_cells();
  dg->set_input_idx(2);
  dg->set_output_idx(3);
  dg->mutable_delay_gain()->set_delay(150);
  dg->mutable_delay_gain()->set_gain(0.5f);
  ep::FilterCell* iir = (*bassManagement(slot, 1, ep::IIR_FILTER).mutable_rates())[48000].add_cells();
  iir->set_input_idx(1);
  iir->set_output_idx(1);
  *iir->mutable_iir()->add_biquads() = biquad(0.1f, 0.2f, 0.3f, 0.4f, 0.55f);
  // This section has no rates at all. The build still succeeds, so room-correction sections are
  // passed over before any rate lookup.
  harth(slot, 0, ep::FIIR_FILTER);
  const std::vector<uint32_t> w = words(rt::getTeltraFilter(slot, 48000));
  EXPECT_EQ((std::vector<uint32_t>(w.begin(), w.begin() + 2)), (std::vector<uint32_t>{1, 5}));
  // A section header is index, kind and cell count, where kind 0 is IIR and 1 is delay/gain.
  const std::size_t first = find(w, {1, 0, 1});   // section 1, IIR, one cell
  const std::size_t second = find(w, {4, 1, 1});  // section 4, delay/gain, one cell
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_NE(find(w, {bits(0.4f), bits(0.55f)}), std::string::npos);  // b2 is carried
  // The delay is stored as an integer word and the gain as float bits, after the cell's input and
  // output.
  EXPECT_NE(find(w, {2, 3, 150, bits(0.5f)}), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(ep::FilterSlot&)> make;
    std::string text;
  };
  // The index fixes which kind a section may have: IIR at 1 and delay/gain at 4 were accepted
  // above, while the swapped kinds at 2 and 3 are refused. Those matrices are empty, so the header
  // alone causes the refusal, before any cell is looked at.
  const Case cases[] = {
      {"no bass management", [](ep::FilterSlot& s) { harth(s, 0, ep::FIIR_FILTER); },
       "filter doesn't have teltra data"},
      {"IIR at a delay/gain index",
       [](ep::FilterSlot& s) { (*bassManagement(s, 2, ep::IIR_FILTER).mutable_rates())[48000]; },
       "Error adding IIR section header"},
      {"delay/gain at an IIR index",
       [](ep::FilterSlot& s) { (*bassManagement(s, 3, ep::DELAYGAIN_FILTER).mutable_rates())[48000]; },
       "Error adding DG section header"},
      {"index beyond the stage",
       [](ep::FilterSlot& s) { (*bassManagement(s, 5, ep::IIR_FILTER).mutable_rates())[48000]; },
       "Error adding IIR section header"},
      {"other filter type",
       [](ep::FilterSlot& s) { (*bassManagement(s, 0, ep::MULTI_RATE_FILTER).mutable_rates())[48000]; },
       "Unknown filter type 6"},
      {"other rate", [](ep::FilterSlot& s) { (*bassManagement(s, 0, ep::IIR_FILTER).mutable_rates())[44100]; },
       "sample rate not found: 48000"},
  };
  for (const Case& c : cases) {
    ep::FilterSlot s;
    c.make(s);
    try {
      rt::getTeltraFilter(s, 48000);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
    }
  }
}

// Slot files and signed envelopes come from outside: a cell index that names no channel (negative,
// or at or beyond the runtime's 64 channels, INT_MAX among them) is refused by every builder before
// anything counts with it. The slots go through their stored form, as a slot file does.
TEST(SlotBlobs, RefusesCellChannelIndexesOutsideTheChannelLimit) {
  using Build = std::function<void(ep::FilterSlot&, int, int)>;
  struct Kind {
    const char* name;
    Build make;
    // Selects the builder: true sends the slot to getTeltraFilter, false to
    // getRoomCorrectionFilter.
    bool teltra;
  };
  const Kind kinds[] = {
      {"FIIR",
       [](ep::FilterSlot& s, int in, int out) {
         addFiirCell((*harth(s, 0, ep::FIIR_FILTER).mutable_rates())[48000], in, out, {1.0f}, {biquad(0, 0, 1, 0, 0)});
       },
       false},
      {"DRFIR",
       [](ep::FilterSlot& s, int in, int out) {
         addDrfirCell((*harth(s, 0, ep::DUAL_RATE_FILTER).mutable_rates())[48000], in, out, 8, 4);
       },
       false},
      {"MRFIR",
       [](ep::FilterSlot& s, int in, int out) {
         // Starts from a slot that builds successfully, so the added cell is the only thing wrong
         // with it. addMrfirCell is of no use here: its in * 10 + out would overflow int for
         // INT_MAX.
         s = mrfirSlot();
         // a full cell of two layers, its taps set without counting with the indexes
         ep::FilterCell* cell = s.mutable_sections()->at(0).mutable_rates()->at(48000).add_cells();
         cell->set_input_idx(in);
         cell->set_output_idx(out);
         // Two layers match the first cell of mrfirSlot; a third would be a reason for refusal of
         // its own.
         for (int l = 0; l < 2; ++l) {
           cell->mutable_mrfir()->add_layers()->mutable_fir()->add_fir_taps(0.5f);
           cell->mutable_mrfir()->mutable_info()->add_layers()->set_resample_info_variant(l + 7);
         }
       },
       false},
      {"Teltra delay/gain",
       [](ep::FilterSlot& s, int in, int out) {
         // Index 2 is a valid place for delay/gain, so the section header raises no error that
         // could hide the one expected.
         ep::FilterCell* c = (*bassManagement(s, 2, ep::DELAYGAIN_FILTER).mutable_rates())[48000].add_cells();
         c->set_input_idx(in);
         c->set_output_idx(out);
       },
       true},
  };
  // Input and output are each tried out of range alone, so checking just one side would not pass.
  // 64 is the first index beyond the limit, and INT_MAX cannot be turned into a count by adding
  // one without overflow.
  const std::pair<int, int> hostile[] = {{INT_MAX, INT_MAX}, {INT_MAX, 0}, {0, INT_MAX}, {-1, 0}, {0, -1},
                                         {INT_MIN, 0},       {64, 0},      {0, 64}};
  for (const Kind& kind : kinds) {
    for (const auto& [in, out] : hostile) {
      // Adds the kind and both indexes to any failure message in this scope, since the checks
      // below do not name the case.
      SCOPED_TRACE(std::string(kind.name) + " cell " + std::to_string(in) + " -> " + std::to_string(out));
      ep::FilterSlot made;
      kind.make(made, in, out);
      ep::FilterSlot slot;
      ASSERT_TRUE(slot.ParseFromString(made.SerializeAsString()));
      try {
        if (kind.teltra) {
          rt::getTeltraFilter(slot, 48000);
        } else {
          rt::getRoomCorrectionFilter(slot, 48000, 0);
        }
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        // For FIIR, pairs such as (64, 0) are off the diagonal too. The range text is expected all
        // the same, so the range check has to come before the diagonal check.
        EXPECT_EQ(std::string(e.what()), "Cell channel index out of range: input " + std::to_string(in) + ", output " +
                                             std::to_string(out) + " (limit 64)");
      }
    }
  }
  // the last channel of the limit is a channel
  ep::FilterSlot slot;
  addDrfirCell((*harth(slot, 0, ep::DUAL_RATE_FILTER).mutable_rates())[48000], 63, 63, 8, 4);
  rt::RoomCorrectionData data = rt::getRoomCorrectionFilter(slot, 48000, 0);
  // The sizes are the highest index plus one, not the number of cells: a single cell at (63, 63)
  // gives 64 inputs and 64 outputs.
  EXPECT_EQ(data.n_in, 64);
  EXPECT_EQ(data.n_out, 64);
}

}  // namespace
