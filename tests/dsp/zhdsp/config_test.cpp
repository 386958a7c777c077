// The library state, the instance configuration with its defaults and validation texts, the rate
// table and the status texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "zhdsp/zhdsp.h"

namespace {

// Collects what capture receives during a validation call. The two vectors grow together, so index
// i in both belongs to the same message, and whoever clears one must clear the other.
struct Captured {
  std::vector<std::string> messages;
  std::vector<int> levels;
};

void capture(const char* file, int line, const char* message, int level, void* user) {
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(line, 0);
  auto* c = static_cast<Captured*>(user);
  c->messages.emplace_back(message);
  c->levels.push_back(level);
}

// Walks the process-wide library state through two full cycles. It must start uninitialised,
// because the first two checks expect no current config and status 8 from terminate, and it ends
// with a terminate so that later tests find the same state.
TEST(RuntimeLibrary, InitialisesOnceAndAgainAfterTerminate) {
  EXPECT_EQ(zhdsp_lib_get_current_config(), nullptr);
  EXPECT_EQ(zhdsp_lib_terminate(), 8);

  zhdsp_lib_config first{5, 1000};
  ASSERT_EQ(zhdsp_lib_init(&first), 0);
  // Differs from first in both fields, so reading back 5 and 1000 below shows that the refused
  // second init changed nothing.
  zhdsp_lib_config second{1, 0};
  EXPECT_EQ(zhdsp_lib_init(&second), 1);
  ASSERT_NE(zhdsp_lib_get_current_config(), nullptr);
  EXPECT_EQ(zhdsp_lib_get_current_config()->cache_bank, 5u);
  EXPECT_EQ(zhdsp_lib_get_current_config()->cache_bytes, 1000u);

  EXPECT_EQ(zhdsp_lib_terminate(), 0);
  EXPECT_EQ(zhdsp_lib_get_current_config(), nullptr);
  // A null config selects the defaults, 2 and 0. Reading them here also shows that 5 and 1000 did
  // not survive the terminate.
  ASSERT_EQ(zhdsp_lib_init(nullptr), 0);
  EXPECT_EQ(zhdsp_lib_get_current_config()->cache_bank, 2u);
  EXPECT_EQ(zhdsp_lib_get_current_config()->cache_bytes, 0u);
  EXPECT_EQ(zhdsp_lib_terminate(), 0);
}

TEST(RuntimeLibrary, RefusesCacheSettingsOutOfRangeAndStaysUninitialised) {
  struct Case {
    zhdsp_lib_config config;
    int status;
  };
  // Pairs each upper limit with the value just past it: bank 7 passes and 8 fails, 10000000 bytes
  // pass and 10000001 fail. Bank 0xffffffff would turn into -1 if it were compared as a signed
  // int, and so slip under a check of the upper limit alone.
  const Case cases[] = {{{8, 0}, 3}, {{2, 10000001}, 3}, {{0xffffffffu, 0}, 3}, {{7, 10000000}, 0}, {{0, 0}, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(zhdsp_lib_init(&c.config), c.status) << c.config.cache_bank << "/" << c.config.cache_bytes;
    EXPECT_EQ(zhdsp_lib_get_current_config() != nullptr, c.status == 0);
    // Without this the next init would return 1 for being already initialised: {0, 0} follows the
    // accepted {7, 10000000} and expects 0.
    if (c.status == 0) zhdsp_lib_terminate();
  }
}

TEST(RuntimeLibrary, DefaultLibraryConfigIsResetOnEveryCall) {
  zhdsp_lib_config* config = zhdsp_lib_get_default_config();
  config->cache_bank = 6;
  config->cache_bytes = 77;
  // The second call has to overwrite the 6 and 77 written through the first pointer. Settings kept
  // in this shared struct are therefore lost at the next call unless the caller copies them.
  config = zhdsp_lib_get_default_config();
  EXPECT_EQ(config->cache_bank, 2u);
  EXPECT_EQ(config->cache_bytes, 0u);
}

TEST(RuntimeStatus, TextsAndUnknownCodes) {
  const char* expected[] = {"Success",     "General failure", "Memory error", "Invalid argument",
                            "Unsupported", "Not implemented", "Off-line"};
  // The loop counter is both the status code and the index into expected, so the order of the
  // texts is part of the check.
  for (int code = 0; code <= 6; ++code) EXPECT_STREQ(zhdsp_strerror(code), expected[code]);
  // Covers both sides of the known range 0 to 6. Code 8, which terminate returns when the library
  // is not initialised, has no text of its own either.
  for (int code : {7, 8, -1, 1000}) EXPECT_STREQ(zhdsp_strerror(code), "Unknown error") << code;
}

TEST(RuntimeConfig, DefaultsAreTheDocumentedOnesAndValidate) {
  zhdsp_config* shared = zhdsp_get_default_config();
  // Spoils the shared struct first, so that num_lanes reading 1 below proves the next call
  // restored it. The result is then copied by value, which detaches it from later calls.
  shared->num_lanes = 9;
  const zhdsp_config c = *zhdsp_get_default_config();
  EXPECT_EQ(c.reserved, 0u);
  EXPECT_EQ(c.num_lanes, 1);
  EXPECT_EQ(c.teltra_topology, ZHDSP_TELTRA_TOPOLOGY_NONE);
  EXPECT_EQ(c.has_rc_bypass, 1);
  EXPECT_EQ(c.has_output_delay_gain, 1);
  EXPECT_FLOAT_EQ(c.maximum_delay_ms, 20.0f);
  EXPECT_EQ(c.has_input_delay_gain, 0);
  EXPECT_FLOAT_EQ(c.maximum_input_delay_ms, 20.0f);
  EXPECT_EQ(c.clamp_output, 0);
  EXPECT_FLOAT_EQ(c.dsp_gain, 0.316228f);
  EXPECT_EQ(c.use_reframer, 0);
  EXPECT_EQ(c.without_filter_chain, 0);
  EXPECT_EQ(c.harth_topology, ZHDSP_HARTH_TOPOLOGY_FIIR);
  EXPECT_EQ(c.input_eq_num_sos, 0);
  EXPECT_EQ(c.lfe_boost, 0);
  EXPECT_EQ(c.nominal_sample_rate, 48000);
  EXPECT_EQ(c.fiir_num_taps, 1024);
  EXPECT_EQ(c.fiir_num_sections, 32);
  EXPECT_EQ(c.drfir_num_hi_taps, 1024);
  EXPECT_EQ(c.drfir_num_lo_taps, 1024);
  EXPECT_FLOAT_EQ(c.drfir_hi_delay_ms, 10.0f);
  EXPECT_EQ(c.drfir_max_cells, 0);
  EXPECT_EQ(c.mrfir_num_taps, 256);
  EXPECT_EQ(c.mrfir_num_sos, 3);
  EXPECT_EQ(c.mrfir_max_cells, 0);
  EXPECT_EQ(c.mrfir_num_layers, 4);
  EXPECT_EQ(c.mrfir_fdl_min_block, 64);
  // The defaults must validate as they stand, because the table test below starts from them and
  // expects status 0 after many single changes.
  EXPECT_EQ(zhdsp_validate_config(&c), 0);
}

// Runs every case on a fresh copy of the defaults with one change applied. A refused case must
// return its status and log exactly one warning with the exact text, while an accepted one must
// log nothing.
TEST(RuntimeConfig, ValidationNamesTheFirstInvalidFieldOnce) {
  struct Case {
    const char* name;
    std::function<void(zhdsp_config&)> change;
    int status;
    const char* message;  // null: valid, or refused without a message
  };
  // The expected texts include the number formatting, so 0.05 has to appear as 0.050000. The NaN
  // gain needs its own case because NaN compares false with both limits, so a check that only asks
  // "below or above" would accept it.
  const Case cases[] = {
      {"lanes 0", [](zhdsp_config& c) { c.num_lanes = 0; }, 3, "num_lanes must be 1 or 2"},
      {"lanes 3", [](zhdsp_config& c) { c.num_lanes = 3; }, 3, "num_lanes must be 1 or 2"},
      {"lanes 2", [](zhdsp_config& c) { c.num_lanes = 2; }, 0, nullptr},
      {"fiir taps 127", [](zhdsp_config& c) { c.fiir_num_taps = 127; }, 3, "Number of taps 127 invalid for FIIR"},
      {"fiir taps 2049", [](zhdsp_config& c) { c.fiir_num_taps = 2049; }, 3, "Number of taps 2049 invalid for FIIR"},
      {"fiir taps 128", [](zhdsp_config& c) { c.fiir_num_taps = 128; }, 0, nullptr},
      {"fiir taps 2048", [](zhdsp_config& c) { c.fiir_num_taps = 2048; }, 0, nullptr},
      {"fiir sections 15", [](zhdsp_config& c) { c.fiir_num_sections = 15; }, 3,
       "Number of sections 15 invalid for FIIR"},
      {"fiir sections 33", [](zhdsp_config& c) { c.fiir_num_sections = 33; }, 3,
       "Number of sections 33 invalid for FIIR"},
      {"taps before sections",
       [](zhdsp_config& c) {
         // Both fields are out of range but only the taps message is expected, which fixes the
         // order of the checks and shows that validation stops at the first failure.
         c.fiir_num_taps = 1;
         c.fiir_num_sections = 1;
       },
       3, "Number of taps 1 invalid for FIIR"},
      {"drfir hi taps",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
         // High and low taps are both invalid here, and the high one must be reported.
         c.drfir_num_hi_taps = 100;
         c.drfir_num_lo_taps = 100;
       },
       3, "Number of hi taps 100 invalid for DRFIR"},
      {"drfir lo taps",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
         // The high taps keep their valid default of 1024, so the check reaches the low ones.
         c.drfir_num_lo_taps = 4096;
       },
       3, "Number of lo taps 4096 invalid for DRFIR"},
      {"drfir ignores fiir limits",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
         // Five taps would be refused under FIIR. They pass here because the FIIR limits apply
         // only when that topology is selected.
         c.fiir_num_taps = 5;
       },
       0, nullptr},
      {"mrfir taps",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
         c.mrfir_num_taps = 255;
       },
       3, "Number of taps 255 invalid for MRFIR"},
      {"mrfir cells",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
         c.mrfir_max_cells = 1025;
       },
       3, "Number of cells 1025 invalid for MRFIR"},
      {"mrfir 1024 cells",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
         c.mrfir_max_cells = 1024;
       },
       0, nullptr},
      {"harth 3", [](zhdsp_config& c) { c.harth_topology = static_cast<zhdsp_harth_topology>(3); }, 3,
       "harth_topology invalid"},
      {"teltra full with drfir",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
         // The full teltra topology is accepted together with DRFIR, while the next case leaves
         // the default FIIR in place and is refused.
         c.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
       },
       0, nullptr},
      {"teltra full with fiir", [](zhdsp_config& c) { c.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL; }, 3,
       "For non-iir teltra -> harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR|ZHDSP_HARTH_TOPOLOGY_MRFIR"},
      {"teltra 3", [](zhdsp_config& c) { c.teltra_topology = static_cast<zhdsp_teltra_topology>(3); }, 3,
       "teltra_topology invalid"},
      {"eq 1", [](zhdsp_config& c) { c.input_eq_num_sos = 1; }, 3, "input_eq_num_sos must be 0 or 2"},
      {"eq 3", [](zhdsp_config& c) { c.input_eq_num_sos = 3; }, 3, "input_eq_num_sos must be 0 or 2"},
      {"eq 2", [](zhdsp_config& c) { c.input_eq_num_sos = 2; }, 0, nullptr},
      {"gain 0.1", [](zhdsp_config& c) { c.dsp_gain = 0.1f; }, 0, nullptr},
      {"gain 1", [](zhdsp_config& c) { c.dsp_gain = 1.0f; }, 0, nullptr},
      {"gain 0.05", [](zhdsp_config& c) { c.dsp_gain = 0.05f; }, 3, "dsp_gain (0.050000) out of range"},
      {"gain 1.5", [](zhdsp_config& c) { c.dsp_gain = 1.5f; }, 3, "dsp_gain (1.500000) out of range"},
      {"gain NaN", [](zhdsp_config& c) { c.dsp_gain = NAN; }, 3, "dsp_gain (nan) out of range"},
      {"delay 0.5", [](zhdsp_config& c) { c.maximum_delay_ms = 0.5f; }, 3, "maximum_delay_ms (0.500000) out of range"},
      {"delay 500.5", [](zhdsp_config& c) { c.maximum_delay_ms = 500.5f; }, 3,
       "maximum_delay_ms (500.500000) out of range"},
      {"delay 500", [](zhdsp_config& c) { c.maximum_delay_ms = 500.0f; }, 0, nullptr},
  };
  Captured captured;
  zhdsp_set_log_callback(capture, &captured);
  for (const Case& c : cases) {
    // Drops what the previous case logged, so that the size check counts this case's messages
    // alone.
    captured.messages.clear();
    captured.levels.clear();
    zhdsp_config config = *zhdsp_get_default_config();
    c.change(config);
    EXPECT_EQ(zhdsp_validate_config(&config), c.status) << c.name;
    if (c.message == nullptr) {
      EXPECT_TRUE(captured.messages.empty()) << c.name;
    } else {
      // Has to be an ASSERT, since the lines below read element 0 and would run past the end of an
      // empty vector.
      ASSERT_EQ(captured.messages.size(), 1u) << c.name;
      EXPECT_EQ(captured.messages[0], c.message) << c.name;
      EXPECT_EQ(captured.levels[0], ZDSP_LOG_WARN) << c.name;
    }
  }
  captured.messages.clear();
  // A null config is refused with the same status 3 but without a message.
  EXPECT_EQ(zhdsp_validate_config(nullptr), 3);
  EXPECT_TRUE(captured.messages.empty());
  // The library was handed the address of the local captured, so the callback is removed before
  // that object goes out of scope.
  zhdsp_set_log_callback(nullptr, nullptr);
}

TEST(RuntimeConfig, SupportedRatesAndSubSamplingFactors) {
  struct Case {
    int rate;
    bool supported;
    int factor;
  };
  // The expected factors fit doubling from 1 until the integer quotient rate / factor is at most
  // 48000, and a rate is supported when that quotient is at least 32000. So 96001 / 2 gives 48000
  // and stays at factor 2, 96004 / 2 gives 48002 and moves to 4, and 127999 / 4 gives 31999, which
  // is too low. Zero and negative rates keep factor 1 and are unsupported.
  const Case cases[] = {{31999, false, 1}, {32000, true, 1},   {44100, true, 1},   {48000, true, 1},  {48001, false, 2},
                        {60000, false, 2}, {63999, false, 2},  {64000, true, 2},   {88200, true, 2},  {96000, true, 2},
                        {96001, true, 2},  {96004, false, 4},  {127999, false, 4}, {128000, true, 4}, {176400, true, 4},
                        {192000, true, 4}, {200000, false, 8}, {0, false, 1},      {-48000, false, 1}};
  zhdsp_config config = *zhdsp_get_default_config();
  for (const Case& c : cases) {
    // Zeroed for each rate, so the values checked below come from this call. They are expected
    // even when it returns false.
    zhdsp_rc_info info{};
    EXPECT_EQ(zhdsp_rc_get_info(&info, &config, c.rate, 128), c.supported) << c.rate;
    EXPECT_EQ(info.sub_sampling_factor, c.factor) << c.rate;
    EXPECT_EQ(info.partition_size, 256) << c.rate;
  }
  const zhdsp_fs_limits* limits = zhdsp_get_fs_limits();
  EXPECT_EQ(limits->lowest_rate, 32000);
  EXPECT_EQ(limits->highest_chain_rate, 48000);
  EXPECT_EQ(limits->highest_device_rate, 192000);
}

TEST(RuntimeConfig, RoomCorrectionSizesFollowTheTopology) {
  zhdsp_config config = *zhdsp_get_default_config();
  config.fiir_num_taps = 512;
  config.fiir_num_sections = 20;
  config.drfir_num_lo_taps = 300;
  config.drfir_num_hi_taps = 700;
  zhdsp_rc_info info{};
  EXPECT_TRUE(zhdsp_rc_get_info(&info, &config, 48000, 100));
  // 100 is not a power of two: it goes up to 128 and is then doubled to 256. The 64 used further
  // down gives 128.
  EXPECT_EQ(info.partition_size, 256);
  EXPECT_EQ(info.first_tap_limit, 512);
  EXPECT_EQ(info.second_tap_limit, 512);
  EXPECT_EQ(info.section_limit, 20);
  config.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
  EXPECT_TRUE(zhdsp_rc_get_info(&info, &config, 48000, 64));
  EXPECT_EQ(info.partition_size, 128);
  // Under DRFIR the first limit comes from the low taps and the second from the high ones. The
  // unequal 300 and 700 would expose a swap.
  EXPECT_EQ(info.first_tap_limit, 300);
  EXPECT_EQ(info.second_tap_limit, 700);
  config.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
  EXPECT_TRUE(zhdsp_rc_get_info(&info, &config, 48000, 64));
  // info still held 300 and 700 from the DRFIR call, so equal limits of 512 show that both were
  // written again.
  EXPECT_EQ(info.first_tap_limit, 512);
  EXPECT_EQ(info.second_tap_limit, 512);
  EXPECT_FALSE(zhdsp_rc_get_info(nullptr, &config, 48000, 64));
  EXPECT_FALSE(zhdsp_rc_get_info(&info, nullptr, 48000, 64));
}

}  // namespace
