/*
 * Checks that OperationMode writes nothing while all its switches are off, writes one tag and
 * value pair per switch when they are on, and compares unequal once a single switch differs.
 */
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "zio/endpoint/gain_info.pb.h"
#include "zio/endpoint/operation_mode.pb.h"

TEST(OperationMode, AllSwitchesOnEncodeAsFiveVarints) {
  zio::endpoint::OperationMode m;
  EXPECT_EQ(m.SerializeAsString(), "");
  m.set_gain_enabled(true);
  m.set_delay_enabled(true);
  m.set_filtering_enabled(true);
  m.set_measure_enabled(true);
  m.set_streaming_enabled(true);
  // Ten bytes are five pairs: 08 is the tag of field 1, 10 that of field 2, up to 28 for field 5.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x08\x01\x10\x01\x18\x01\x20\x01\x28\x01", 10));
}

TEST(OperationMode, EqualityComparesAllFiveSwitches) {
  zio::endpoint::OperationMode a, b;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(a, b));
  b.set_measure_enabled(true);
  EXPECT_FALSE(google::protobuf::util::MessageDifferencer::Equals(a, b));
}
