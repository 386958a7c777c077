// Compares the compiled descriptors linked into the protocol library with the contract written out
// in schema_contract.txt.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/SchemaContract.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::ServiceDescriptor;
using schemacontract::ExpectedFile;
using schemacontract::kindOf;

// Reads the contract file afresh on each call: once to generate the parameterised cases, before
// any test runs, and once more in the coverage test.
std::vector<ExpectedFile> loadContract() { return schemacontract::load(ZHP_PROTO_CONTRACT); }

class SchemaContract : public ::testing::TestWithParam<ExpectedFile> {};

// Looks the file up by its path among the descriptors compiled into this binary, so the comparison
// is with the generated code and not with the .proto text.
TEST_P(SchemaContract, CompiledFileMatchesContract) {
  schemacontract::expectFile(DescriptorPool::generated_pool()->FindFileByName(GetParam().path), GetParam());
}

INSTANTIATE_TEST_SUITE_P(AllSchemaFiles, SchemaContract, ::testing::ValuesIn(loadContract()),
                         [](const ::testing::TestParamInfo<ExpectedFile>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so the path cannot be used as it is.
                           return schemacontract::testName(info.param.path);
                         });

TEST(SchemaContract, EveryEndpointAndParameterFileIsCovered) {
  // A schema added without a contract entry would otherwise escape the comparison.
  std::set<std::string> contract;
  for (const auto& f : loadContract()) contract.insert(f.path);
  std::set<std::string> linked;
  for (const char* service : {"zio.endpoint.EndpointDevice", "zio.parameter.Parameter"}) {
    const ServiceDescriptor* s = DescriptorPool::generated_pool()->FindServiceByName(service);
    ASSERT_NE(s, nullptr) << service;
    std::vector<const FileDescriptor*> todo{s->file()};
    while (!todo.empty()) {
      const FileDescriptor* f = todo.back();
      todo.pop_back();
      // insert reports false for a file already seen. Skipping it keeps a file imported from
      // several places from being walked again.
      if (!linked.insert(f->name()).second) continue;
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }
  // Equal sets catch both directions: a linked file without a contract entry, and an entry whose
  // file is no longer reached from either service.
  EXPECT_EQ(linked, contract);
  EXPECT_EQ(contract.size(), 22u);
}

TEST(SchemaContract, ServiceNamesAndMethodCounts) {
  const auto* endpoint = DescriptorPool::generated_pool()->FindServiceByName("zio.endpoint.EndpointDevice");
  const auto* parameter = DescriptorPool::generated_pool()->FindServiceByName("zio.parameter.Parameter");
  ASSERT_NE(endpoint, nullptr);
  ASSERT_NE(parameter, nullptr);
  EXPECT_EQ(endpoint->method_count(), 64);
  EXPECT_EQ(parameter->method_count(), 7);
  std::map<std::string, int> kinds;
  // The four kinds add up to the 64 methods: 55 + 5 + 1 + 3.
  for (int i = 0; i < endpoint->method_count(); ++i) ++kinds[kindOf(endpoint->method(i))];
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{{"unary", 55}, {"server_stream", 5}, {"client_stream", 1}, {"bidi", 3}}));
  // index() counts from 0 in declaration order, so this is the 39th method; moving it within the
  // service fails here.
  EXPECT_EQ(endpoint->FindMethodByName("SetActiveSlot")->index(), 38);
}

}  // namespace
