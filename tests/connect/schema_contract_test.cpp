// Compiles the cloud and common-data schema tree with protoc (the descriptor set is made in the
// build) and compares every file with the contract written out in schema_contract.txt; then checks
// that the code linked into connect_messages and connect_services was generated from the same files.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/SchemaContract.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;
using schemacontract::ExpectedFile;

std::vector<ExpectedFile> loadContract() { return schemacontract::load(ZHP_CONNECT_CONTRACT); }

// The pool of the descriptor set that protoc wrote from the schema tree, built once.
const DescriptorPool& protocPool() {
  static const std::unique_ptr<DescriptorPool> pool = [] {
    auto p = std::make_unique<DescriptorPool>();
    FileDescriptorSet set;
    std::ifstream in(ZHP_CONNECT_DESCRIPTORS, std::ios::binary);
    if (!in || !set.ParseFromIstream(&in)) throw std::runtime_error("cannot read " ZHP_CONNECT_DESCRIPTORS);
    // protoc lists every file after the files it imports.
    for (const FileDescriptorProto& file : set.file())
      if (!p->BuildFile(file)) throw std::runtime_error("descriptor set does not build: " + file.name());
    return p;
  }();
  return *pool;
}

std::vector<std::string> protocFileNames() {
  FileDescriptorSet set;
  std::ifstream in(ZHP_CONNECT_DESCRIPTORS, std::ios::binary);
  EXPECT_TRUE(in && set.ParseFromIstream(&in));
  std::vector<std::string> names;
  for (const FileDescriptorProto& file : set.file()) names.push_back(file.name());
  return names;
}

class SchemaContract : public ::testing::TestWithParam<ExpectedFile> {};

TEST_P(SchemaContract, CompiledFileMatchesContract) {
  schemacontract::expectFile(protocPool().FindFileByName(GetParam().path), GetParam());
}

// The code in connect_messages and connect_services was generated from these very files: the
// descriptor each generated file registers equals the one protoc makes from the schema tree now.
TEST_P(SchemaContract, LinkedCodeWasGeneratedFromTheSameFile) {
  const ExpectedFile& e = GetParam();
  const FileDescriptor* linked = DescriptorPool::generated_pool()->FindFileByName(e.path);
  ASSERT_NE(linked, nullptr) << e.path << " is not linked into connect_messages";
  const FileDescriptor* compiled = protocPool().FindFileByName(e.path);
  ASSERT_NE(compiled, nullptr);
  FileDescriptorProto a, b;
  linked->CopyTo(&a);
  linked->CopyJsonNameTo(&a);
  compiled->CopyTo(&b);
  compiled->CopyJsonNameTo(&b);
  EXPECT_EQ(a.DebugString(), b.DebugString());
}

INSTANTIATE_TEST_SUITE_P(AllSchemaFiles, SchemaContract, ::testing::ValuesIn(loadContract()),
                         [](const ::testing::TestParamInfo<ExpectedFile>& info) {
                           return schemacontract::testName(info.param.path, "connect/");
                         });

TEST(SchemaContract, EverySchemaFileIsCoveredAndNothingElseIsCompiled) {
  // A schema added without a contract entry would otherwise escape the comparison.
  std::set<std::string> contract;
  for (const auto& f : loadContract()) contract.insert(f.path);
  const std::vector<std::string> compiled = protocFileNames();
  EXPECT_EQ(std::set<std::string>(compiled.begin(), compiled.end()), contract);
  EXPECT_EQ(contract.size(), 31u);
}

}  // namespace
