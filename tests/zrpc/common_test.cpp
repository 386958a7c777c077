/*
 * Checks the naming and hashing that tag data on the wire, and the texts of the client's result
 * codes. Structure names and procedure names go through the same hash, so two ends agree on a tag
 * only while these values stay fixed. The tests share no state and need no server.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "zrpc/ClientContext.h"
#include "zrpc/common.h"

// Structures that travel as raw bytes live at global scope, where their bare name is their tag.
struct sample_info_msg {
  int32_t channels;
};
struct sample_block_msg {
  int32_t count;
  float samples[];
};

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
  // The hash starts at 5381 and computes h * 33 + c for each byte: "a" gives 5381 * 33 + 97 =
  // 177670. In the last entry the bytes count as -61 and -87, so 177573 - 61 = 177512 and then
  // 177512 * 33 - 87 = 5857809. A null pointer gives 0 and not the start value.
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
  EXPECT_EQ(zrpc::type_name<sample_info_msg>(), "sample_info_msg");
  EXPECT_EQ(zrpc::type_name<sample_block_msg>(), "sample_block_msg");
  EXPECT_EQ(zrpc::type_name<ns::nested_msg>(), "ns::nested_msg");
  EXPECT_EQ(zrpc::type_name<unsigned int>(), "int");  // everything up to the last blank goes
  EXPECT_EQ(zrpc::demangle("not a mangled name"), "not a mangled name");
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
  // The position in the list is the code, so the order of the names is part of the check.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_STREQ(zrpc::enum2str(static_cast<int>(i)), names[i]);
  // The list covers 0 to 12, so 13 is the first number past it.
  EXPECT_STREQ(zrpc::enum2str(13), "UNKNOWN");
}
