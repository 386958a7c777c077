// Parses a record of the cloud or common-data schemas written by another implementation and
// answers with what it read:
//
//   connect_record_peer <full message name> <input file> <output file>
//
// The message type is looked up by name in the generated pool, so every linked schema file counts.
// The output file receives the record serialised again (deterministic form); standard output
// receives it as JSON with the schema's field names. Exit status 2: the input did not parse.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <message name> <input file> <output file>\n", argv[0]);
    return 64;
  }
  const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(argv[1]);
  if (!type) {
    std::fprintf(stderr, "no message type %s\n", argv[1]);
    return 1;
  }
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());

  std::ifstream in(argv[2], std::ios::binary);
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 1;
  }
  if (!message->ParseFromString(input)) {
    std::fprintf(stderr, "%s does not parse as %s\n", argv[2], argv[1]);
    return 2;
  }

  std::string output;
  {
    google::protobuf::io::StringOutputStream stream(&output);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message->SerializeToCodedStream(&coded);
  }
  std::ofstream out(argv[3], std::ios::binary);
  out << output;
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }

  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(*message, &json, options).ok()) return 1;
  std::cout << json << "\n";
  return 0;
}
