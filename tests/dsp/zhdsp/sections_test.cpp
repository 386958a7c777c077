// The filter sections and the channel summary that a configuration and a channel description imply.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zhdsp_test_util.h"

namespace {

using zhdsp_test::Io;

// What one position of the section list must report. A nonzero status does not mean empty values:
// several rows expect status 3 together with filled-in counts.
struct Expected {
  std::vector<int> values;  // inputs, outputs, cells, type
  int status;
};

// The change is applied to a fresh default configuration, and the sections are listed in
// processing order, so their number is also the expected section count.
struct Case {
  const char* name;
  std::function<void(zhdsp_config&)> change;
  Io io;
  std::vector<Expected> sections;
};

// Keeps the field order of Expected::values, so one comparison covers the whole struct and a
// failure prints all four numbers.
std::vector<int> asVector(const zhdsp_section_info& s) { return {s.num_inputs, s.num_outputs, s.num_cells, s.type}; }

// Walks every position of each configuration, then one past the end and -1. In the Teltra IIR rows
// each section's outputs feed the next one's inputs: 4 to 6, 6, 7, 7, 4 and 4. The cell caps show
// in the last rows: 8 x 8 = 64 is cut to 32, 3 x 5 = 15 stays whole, and MRFIR takes its own limit
// of 4 while the DRFIR limit of 1 is ignored.
TEST(FilterSections, ListFollowsConfigurationAndChannels) {
  auto same = [](zhdsp_config&) {};
  // Teltra with inputs {1, 1, 2, LFE} (N 4, L 3, G 2) and outputs {1, 1, 1, 2} (O 4, S 1).
  Io teltraIo({1, 1, 2, ZHDSP_INPUT_GROUP_LFE}, {1, 1, 1, 2});
  const Case cases[] = {
      {"default 2x2", same, Io(2, 2), {{{2, 2, 2, 3}, 0}}},
      {"eq and input delay",
       [](zhdsp_config& c) {
         c.input_eq_num_sos = 2;
         c.has_input_delay_gain = 1;
       },
       Io(2, 2),
       {{{2, 2, 2, 5}, 0}, {{2, 2, 2, 4}, 0}, {{2, 2, 2, 3}, 0}}},
      {"fiir 2x3 without teltra", same, Io(2, 3), {{{2, 3, 2, 3}, 3}}},
      {"teltra iir",
       [](zhdsp_config& c) { c.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR; },
       teltraIo,
       {{{4, 6, 7, 1}, 0},
        {{6, 6, 6, 1}, 0},
        {{6, 7, 3 + 3 * 4, 2}, 0},
        {{7, 7, 7, 1}, 0},
        {{7, 4, 7, 2}, 0},
        {{4, 4, 4, 3}, 0}}},
      {"teltra iir without groups",
       [](zhdsp_config& c) { c.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR; },
       Io({ZHDSP_INPUT_GROUP_LFE, ZHDSP_INPUT_GROUP_LFE}, {1, 1}),
       {{{2, 2, 2, 1}, 3},
        {{2, 2, 2, 1}, 0},
        {{2, 0, 0 + 2 * 0, 2}, 3},
        {{0, 0, 0, 1}, 0},
        {{0, 2, 2, 2}, 0},
        {{2, 2, 2, 3}, 0}}},
      {"drfir full capped",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_DRFIR;
         c.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
         c.drfir_max_cells = 32;
       },
       Io(8, 8),
       {{{8, 8, 32, 3}, 0}}},
      {"mrfir full uncapped",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
         c.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
       },
       Io(3, 5),
       {{{3, 5, 15, 3}, 0}}},
      {"mrfir capped by its own limit",
       [](zhdsp_config& c) {
         c.harth_topology = ZHDSP_HARTH_TOPOLOGY_MRFIR;
         c.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_FULL;
         c.mrfir_max_cells = 4;
         c.drfir_max_cells = 1;
       },
       Io(3, 5),
       {{{3, 5, 4, 3}, 0}}},
  };
  for (const Case& c : cases) {
    zhdsp_config config = zhdsp_test::defaultConfig();
    c.change(config);
    int count = -1;
    ASSERT_EQ(zhdsp_get_number_of_sections(&config, &count), 0) << c.name;
    // Has to be an ASSERT, since the loop below indexes c.sections with positions up to count.
    ASSERT_EQ(count, static_cast<int>(c.sections.size())) << c.name;
    for (int position = 0; position < count; ++position) {
      zhdsp_section_info info{};
      EXPECT_EQ(zhdsp_get_section_info(position, &config, &c.io.config, &info), c.sections[position].status)
          << c.name << " #" << position;
      EXPECT_EQ(asVector(info), c.sections[position].values) << c.name << " #" << position;
    }
    // Starts as ones so that the zeros expected below prove the failing call cleared the struct
    // instead of leaving it untouched.
    zhdsp_section_info beyond{1, 1, 1, 1};
    EXPECT_EQ(zhdsp_get_section_info(count, &config, &c.io.config, &beyond), 3) << c.name;
    EXPECT_EQ(asVector(beyond), (std::vector<int>{0, 0, 0, 0})) << c.name;
    EXPECT_EQ(zhdsp_get_section_info(-1, &config, &c.io.config, &beyond), 3) << c.name;
  }
}

// The search returns a position in the whole list, or -1 once it meets an invalid section before a
// match. With the input EQ at 0, the six Teltra IIR sections take positions 1 to 6, so room
// correction comes last at 6.
TEST(FilterSections, FirstOfTypeStopsAtTheFirstInvalidSection) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  config.teltra_topology = ZHDSP_TELTRA_TOPOLOGY_IIR;
  config.input_eq_num_sos = 2;
  // Here N + G = 4 + 2 = 6 is below S + 2L = 1 + 6 = 7, so the third Teltra section is valid and
  // the search gets past it.
  Io valid({1, 1, 2, ZHDSP_INPUT_GROUP_LFE}, {1, 1, 1, 2});
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &valid.config, ZHDSP_SECTION_INPUT_EQ), 0);
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &valid.config, ZHDSP_SECTION_IIR), 1);
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &valid.config, ZHDSP_SECTION_DELAY_GAIN), 3);
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &valid.config, ZHDSP_SECTION_ROOM_CORRECTION), 6);
  // No input delay is configured, so the search reaches the end of a valid list without a match
  // and gives the same -1 as a failure.
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &valid.config, ZHDSP_SECTION_INPUT_DELAY_GAIN), -1);
  // N + G = 5 is not below S + 2L = 5: the third Teltra section fails and hides the rest.
  Io grouped({1, 2, ZHDSP_INPUT_GROUP_LFE}, {1, 1, 2});
  // The first IIR section, at position 1, lies before the failing one at position 3 and is still
  // found.
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &grouped.config, ZHDSP_SECTION_IIR), 1);
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &grouped.config, ZHDSP_SECTION_DELAY_GAIN), -1);
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &grouped.config, ZHDSP_SECTION_ROOM_CORRECTION), -1);
  // With no groups the very first Teltra section fails, so even IIR is hidden and only the EQ
  // ahead of it can be found.
  Io allLfe({ZHDSP_INPUT_GROUP_LFE, ZHDSP_INPUT_GROUP_LFE}, {1, 1});
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &allLfe.config, ZHDSP_SECTION_INPUT_EQ), 0);
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &allLfe.config, ZHDSP_SECTION_IIR), -1);
}

// The section count and section info calls answer 3 for bad arguments, while the type search has
// only -1 to report them with.
TEST(FilterSections, RefusesNullAndInvalidConfigurations) {
  zhdsp_config config = zhdsp_test::defaultConfig();
  Io io(2, 2);
  zhdsp_section_info info{};
  int count = 0;
  EXPECT_EQ(zhdsp_get_number_of_sections(&config, nullptr), 3);
  EXPECT_EQ(zhdsp_get_section_info(0, nullptr, &io.config, &info), 3);
  EXPECT_EQ(zhdsp_get_section_info(0, &config, nullptr, &info), 3);
  EXPECT_EQ(zhdsp_get_section_info(0, &config, &io.config, nullptr), 3);
  // A shallow copy, so clearing its group pointer leaves io usable for the checks that follow.
  zhdsp_io_config noGroups = io.config;
  noGroups.input_groups = nullptr;
  EXPECT_EQ(zhdsp_get_section_info(0, &config, &noGroups, &info), 3);
  // Done last because it spoils the configuration for every later call. The arguments are
  // otherwise valid, so the lane count alone causes the refusals.
  config.num_lanes = 7;
  EXPECT_EQ(zhdsp_get_number_of_sections(&config, &count), 3);
  EXPECT_EQ(zhdsp_get_section_info(0, &config, &io.config, &info), 3);
  EXPECT_EQ(zhdsp_get_first_section_of_type(&config, &io.config, ZHDSP_SECTION_ROOM_CORRECTION), -1);
}

TEST(ChannelSummary, CountsGroupsLfeInputsAndSubwoofers) {
  struct Case {
    Io io;
    // N is the number of inputs, and N + G - L equals the LFE inputs plus the groups. For the
    // first row that is 4 + 2 - 3 = 3, one LFE input and two groups.
    std::vector<int> summary;  // G, N + G - L, L, S
  };
  // Groups are counted by distinct value, so four inputs in group 7 make one group. Only speaker
  // type 2 counts as a subwoofer: the lone type 3 output gives 0.
  const Case cases[] = {
      {Io({1, 1, 2, ZHDSP_INPUT_GROUP_LFE}, {1, 2, 2}), {2, 3, 3, 2}},
      {Io(3, 3), {3, 3, 3, 0}},
      {Io(std::vector<zhdsp_input_group>{ZHDSP_INPUT_GROUP_LFE}, std::vector<zhdsp_speaker_type>{3}), {0, 1, 0, 0}},
      {Io({7, 7, 7, 7}, {2, 2, 2, 1}), {1, 1, 4, 3}},
  };
  for (const Case& c : cases) {
    zhdsp_channel_config_info info{};
    ASSERT_EQ(zhdsp_get_channel_config_info(&c.io.config, &info), 0);
    EXPECT_EQ(
        (std::vector<int>{info.num_groups, info.num_lfe_and_groups, info.num_non_lfe_inputs, info.num_subwoofers}),
        c.summary);
  }
  zhdsp_channel_config_info info{};
  EXPECT_EQ(zhdsp_get_channel_config_info(nullptr, &info), 3);
  EXPECT_EQ(zhdsp_get_channel_config_info(&cases[0].io.config, nullptr), 3);
}

}  // namespace
