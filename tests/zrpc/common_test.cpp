#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "zrpc/ClientContext.h"
#include "zrpc/backend_jobs.h"
#include "zrpc/backend_messages.h"
#include "zrpc/common.h"

namespace ns {
struct nested_msg {
  int x;
};
}  // namespace ns

TEST(ZrpcHash, IsDjb2OverSignedBytes) {
  struct Case {
    const char* text;
    uint32_t hash;
  };
  for (const Case& c : std::vector<Case>{{nullptr, 0u},
                                         {"", 5381u},
                                         {"a", 177670u},
                                         {"marwen_capture_start", 4145388367u},
                                         {"capture_info_msg", 3169978346u},
                                         // bytes of 0x80 and above count as negative numbers
                                         {"\xc3\xa9", 5857809u}}) {
    EXPECT_EQ(zrpc::get_hash(c.text), c.hash) << (c.text ? c.text : "(null)");
  }
}

TEST(ZrpcTypeName, IsTheBareDemangledName) {
  EXPECT_EQ(zrpc::type_name<capture_info_msg>(), "capture_info_msg");
  EXPECT_EQ(zrpc::type_name<capture_data_msg>(), "capture_data_msg");
  EXPECT_EQ(zrpc::type_name<playback_data_msg>(), "playback_data_msg");
  EXPECT_EQ(zrpc::type_name<notification_sample_rate_updated>(), "notification_sample_rate_updated");
  EXPECT_EQ(zrpc::type_name<ns::nested_msg>(), "ns::nested_msg");
  EXPECT_EQ(zrpc::type_name<unsigned int>(), "int");  // everything up to the last blank goes
  EXPECT_EQ(zrpc::demangle("not a mangled name"), "not a mangled name");
}

TEST(ZrpcBackendMessages, HaveTheWireLayout) {
  EXPECT_EQ(sizeof(capture_info_msg), 12u);
  EXPECT_EQ(sizeof(playback_info_msg), 12u);
  EXPECT_EQ(sizeof(notification_change_msg), 4u);
  EXPECT_EQ(sizeof(notification_sample_rate_updated), 12u);
  EXPECT_EQ(offsetof(notification_sample_rate_updated, rate), 4u);
  EXPECT_EQ(offsetof(notification_sample_rate_updated, stimuli_rate), 8u);
  EXPECT_EQ(offsetof(capture_data_msg, samples), 4u);
  EXPECT_EQ(offsetof(playback_data_msg, samples), 4u);

  // 2 channels x 256 frames: 2052 bytes, channel 1 from byte 1028
  EXPECT_EQ(zrpc::backend_block_bytes(2, 256), 2052u);
  EXPECT_EQ(offsetof(playback_data_msg, samples) + 256 * sizeof(float), 1028u);

  EXPECT_THROW(zrpc::backend_block_bytes(0, 256), std::invalid_argument);
  EXPECT_THROW(zrpc::backend_block_bytes(2, -1), std::invalid_argument);
  EXPECT_THROW(zrpc::backend_block_bytes(65536, 65536), std::invalid_argument);
}

TEST(ZrpcClientResult, NamesEveryCode) {
  const std::vector<const char*> names{"CLIENT_SUCCESS",
                                       "CLIENT_FAILED",
                                       "CLIENT_INVALID_ARGUMENT",
                                       "CLIENT_MEMORY_ERROR",
                                       "CLIENT_SOCKET_OPEN_FAILED",
                                       "CLIENT_SOCKET_SETOPT_FAILED",
                                       "CLIENT_CONNECTION_ERROR",
                                       "CLIENT_TIMEOUT",
                                       "CLIENT_SEND_ERROR",
                                       "CLIENT_RECV_ERROR",
                                       "CLIENT_RECV_TYPE_ERROR",
                                       "CLIENT_RECV_LENGTH_ERROR",
                                       "CLIENT_RECV_TYPE_NO_HASH_ERROR"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(zrpc::enum2str(static_cast<int>(i)), names[i]);
  EXPECT_STREQ(zrpc::enum2str(13), "UNKNOWN");
}
