/*
 * Compares two operation-mode messages here, so the parameter template header needs only a forward
 * declaration of that protobuf class.
 */
#include <google/protobuf/util/message_differencer.h>

#include "parameter/Parameter.h"
#include "zio/endpoint/operation_mode.pb.h"

namespace parameter {
namespace detail {

bool valueEquals(const zio::endpoint::OperationMode& a, const zio::endpoint::OperationMode& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

}  // namespace detail
}  // namespace parameter
