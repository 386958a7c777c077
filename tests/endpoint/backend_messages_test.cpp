// The structures shared with the audio backends: their layout on the wire and their tags.
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>

#include "endpoint/backend/backend_jobs.h"
#include "endpoint/backend/backend_messages.h"
#include "zrpc/common.h"

// Backends exchange these structures as raw bytes, so a changed field width or order breaks them
// without a compile error. The info messages are three 4-byte fields each.
TEST(BackendMessages, HaveTheWireLayout) {
  EXPECT_EQ(sizeof(capture_info_msg), 12u);
  EXPECT_EQ(sizeof(playback_info_msg), 12u);
  EXPECT_EQ(sizeof(notification_change_msg), 4u);
  EXPECT_EQ(sizeof(notification_sample_rate_updated), 12u);
  EXPECT_EQ(offsetof(notification_sample_rate_updated, rate), 4u);
  EXPECT_EQ(offsetof(notification_sample_rate_updated, stimuli_rate), 8u);
  EXPECT_EQ(offsetof(capture_data_msg, samples), 4u);
  EXPECT_EQ(offsetof(playback_data_msg, samples), 4u);

  // 2 channels x 256 frames: 2052 bytes, channel 1 from byte 1028
  EXPECT_EQ(endpoint::backend_block_bytes(2, 256), 2052u);
  // The 4-byte header plus 256 floats of channel 0.
  EXPECT_EQ(offsetof(playback_data_msg, samples) + 256 * sizeof(float), 1028u);

  // Zero channels and negative frames have no valid size, so they throw instead of giving a
  // length.
  EXPECT_THROW(endpoint::backend_block_bytes(0, 256), std::invalid_argument);
  EXPECT_THROW(endpoint::backend_block_bytes(2, -1), std::invalid_argument);
  // 65536 * 65536 is 2^32, which wraps to 0 in 32-bit arithmetic and would pass for an empty
  // block.
  EXPECT_THROW(endpoint::backend_block_bytes(65536, 65536), std::invalid_argument);
}

// The tag is compared as text between both ends, and the fake capture backend writes it as a
// literal, so a namespace prefix would break the match.
TEST(BackendMessages, AreTaggedWithTheirBareNames) {
  EXPECT_EQ(zrpc::type_name<capture_info_msg>(), "capture_info_msg");
  EXPECT_EQ(zrpc::type_name<capture_data_msg>(), "capture_data_msg");
  EXPECT_EQ(zrpc::type_name<playback_data_msg>(), "playback_data_msg");
  EXPECT_EQ(zrpc::type_name<notification_sample_rate_updated>(), "notification_sample_rate_updated");
}
