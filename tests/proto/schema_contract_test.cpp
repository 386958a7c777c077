// Compares the compiled descriptors with the contract written out in schema_contract.txt.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

struct ExpectedField {
  int number = 0;
  std::string name, type, oneof;
  bool repeated = false;
};
struct ExpectedMessage {
  std::string name;
  std::vector<ExpectedField> fields;
  std::set<int> reserved;
  std::set<std::string> reservedNames;
};
struct ExpectedEnum {
  std::string name;
  bool allowAlias = false;
  std::vector<std::pair<std::string, int>> values;
};
struct ExpectedMethod {
  std::string name, request, response, kind;
};
struct ExpectedService {
  std::string name;
  std::vector<ExpectedMethod> methods;
};
struct ExpectedFile {
  std::string path;
  std::vector<std::string> imports;
  bool importsAnyOrder = false;
  std::vector<ExpectedMessage> messages;
  std::vector<ExpectedEnum> enums;
  std::vector<ExpectedService> services;
};

void PrintTo(const ExpectedFile& f, std::ostream* os) { *os << f.path; }

std::vector<ExpectedFile> loadContract() {
  const std::string path = ZHP_PROTO_CONTRACT;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);

  std::vector<ExpectedFile> files;
  enum { None, Message, Enum, Service } block = None;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream ls(line);
    std::vector<std::string> t;
    for (std::string w; ls >> w;) t.push_back(w);
    if (t.empty() || t[0][0] == '#') continue;
    auto bad = [&] { return std::runtime_error("contract line " + std::to_string(lineNo) + ": " + line); };
    if (t[0] == "file") {
      files.push_back({});
      files.back().path = t.at(1);
      block = None;
      continue;
    }
    if (files.empty()) throw bad();
    ExpectedFile& f = files.back();
    if (t[0] == "imports" || t[0] == "imports_any_order") {
      f.imports.assign(t.begin() + 1, t.end());
      f.importsAnyOrder = t[0] == "imports_any_order";
    } else if (t[0] == "message") {
      f.messages.push_back({t.at(1), {}, {}, {}});
      block = Message;
    } else if (t[0] == "enum") {
      f.enums.push_back({t.at(1), false, {}});
      block = Enum;
    } else if (t[0] == "service") {
      f.services.push_back({t.at(1), {}});
      block = Service;
    } else if (block == Message && t[0] == "reserved") {
      f.messages.back().reserved.insert(std::stoi(t.at(1)));
    } else if (block == Message && t[0] == "reserved_name") {
      f.messages.back().reservedNames.insert(t.at(1));
    } else if (block == Message && std::isdigit(static_cast<unsigned char>(t[0][0]))) {
      ExpectedField fld;
      fld.number = std::stoi(t[0]);
      fld.name = t.at(1);
      fld.type = t.at(2);
      for (size_t i = 3; i < t.size(); ++i) {
        if (t[i] == "repeated")
          fld.repeated = true;
        else if (t[i].rfind("oneof=", 0) == 0)
          fld.oneof = t[i].substr(6);
        else
          throw bad();
      }
      f.messages.back().fields.push_back(fld);
    } else if (block == Enum && t[0] == "option" && t.at(1) == "allow_alias") {
      f.enums.back().allowAlias = true;
    } else if (block == Enum && t.size() == 2) {
      f.enums.back().values.emplace_back(t[0], std::stoi(t[1]));
    } else if (block == Service && t[0] == "rpc" && t.size() == 5) {
      f.services.back().methods.push_back({t[1], t[2], t[3], t[4]});
    } else {
      throw bad();
    }
  }
  return files;
}

const std::map<std::string, FieldDescriptor::Type>& scalarTypes() {
  static const std::map<std::string, FieldDescriptor::Type> m = {
      {"double", FieldDescriptor::TYPE_DOUBLE}, {"float", FieldDescriptor::TYPE_FLOAT},
      {"int32", FieldDescriptor::TYPE_INT32},   {"int64", FieldDescriptor::TYPE_INT64},
      {"uint32", FieldDescriptor::TYPE_UINT32}, {"uint64", FieldDescriptor::TYPE_UINT64},
      {"sint32", FieldDescriptor::TYPE_SINT32}, {"sint64", FieldDescriptor::TYPE_SINT64},
      {"bool", FieldDescriptor::TYPE_BOOL},     {"string", FieldDescriptor::TYPE_STRING},
      {"bytes", FieldDescriptor::TYPE_BYTES},
  };
  return m;
}

// Checks that `field` has the contract type `type` (scalar, package-local name, or map<k,v>).
void expectType(const FieldDescriptor* field, const std::string& type, const std::string& package) {
  SCOPED_TRACE(field->full_name() + " as " + type);
  auto it = scalarTypes().find(type);
  if (it != scalarTypes().end()) {
    EXPECT_EQ(field->type(), it->second);
    return;
  }
  if (field->is_map()) {
    FAIL() << "unexpected map";
  }
  const std::string full = package + "." + type;
  if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
    EXPECT_EQ(field->message_type()->full_name(), full);
  } else if (field->type() == FieldDescriptor::TYPE_ENUM) {
    EXPECT_EQ(field->enum_type()->full_name(), full);
  } else {
    ADD_FAILURE() << "expected message or enum " << full << ", found " << field->type_name();
  }
}

void expectMessage(const Descriptor* d, const ExpectedMessage& m, const std::string& package) {
  SCOPED_TRACE(d->full_name());
  ASSERT_EQ(d->field_count(), static_cast<int>(m.fields.size())) << "field count";
  std::set<std::string> oneofs;
  int maps = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);  // declaration order
    const ExpectedField& e = m.fields[i];
    SCOPED_TRACE("field " + e.name);
    EXPECT_EQ(f->name(), e.name);
    EXPECT_EQ(f->number(), e.number);
    const bool isMap = e.type.rfind("map<", 0) == 0;
    EXPECT_EQ(f->is_map(), isMap);
    if (isMap) {
      const auto comma = e.type.find(',');
      const std::string key = e.type.substr(4, comma - 4);
      const std::string value = e.type.substr(comma + 1, e.type.size() - comma - 2);
      ASSERT_TRUE(f->is_map());
      expectType(f->message_type()->map_key(), key, package);
      expectType(f->message_type()->map_value(), value, package);
    } else {
      expectType(f, e.type, package);
      EXPECT_EQ(f->is_repeated(), e.repeated) << "label";
      // proto3 writes repeated numbers packed.
      if (f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE &&
          f->cpp_type() != FieldDescriptor::CPPTYPE_STRING) {
        EXPECT_TRUE(f->is_packed());
      }
    }
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof ? oneof->name() : std::string(), e.oneof) << "oneof";
    // Singular scalars carry no presence; only messages and oneof members do.
    if (!f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      EXPECT_EQ(f->has_presence(), !e.oneof.empty()) << "presence";
    }
    if (oneof) oneofs.insert(oneof->name());
    maps += f->is_map();
  }
  EXPECT_EQ(d->real_oneof_decl_count(), static_cast<int>(oneofs.size()));
  EXPECT_EQ(d->nested_type_count(), maps) << "nested types other than map entries";
  EXPECT_EQ(d->enum_type_count(), 0);

  std::set<int> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i)
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) reserved.insert(n);
  EXPECT_EQ(reserved, m.reserved);
  std::set<std::string> reservedNames;
  for (int i = 0; i < d->reserved_name_count(); ++i) reservedNames.insert(d->reserved_name(i));
  EXPECT_EQ(reservedNames, m.reservedNames);
}

void expectEnum(const EnumDescriptor* d, const ExpectedEnum& e) {
  SCOPED_TRACE(d->full_name());
  EXPECT_EQ(d->options().allow_alias(), e.allowAlias);
  ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size()));
  for (int i = 0; i < d->value_count(); ++i) {
    EXPECT_EQ(d->value(i)->name(), e.values[i].first);
    EXPECT_EQ(d->value(i)->number(), e.values[i].second);
  }
}

std::string kindOf(const MethodDescriptor* m) {
  if (m->client_streaming() && m->server_streaming()) return "bidi";
  if (m->client_streaming()) return "client_stream";
  if (m->server_streaming()) return "server_stream";
  return "unary";
}

void expectService(const ServiceDescriptor* d, const ExpectedService& s, const std::string& package) {
  SCOPED_TRACE(d->full_name());
  ASSERT_EQ(d->method_count(), static_cast<int>(s.methods.size()));
  for (int i = 0; i < d->method_count(); ++i) {
    const MethodDescriptor* m = d->method(i);
    const ExpectedMethod& e = s.methods[i];
    SCOPED_TRACE("method " + std::to_string(i) + " " + e.name);
    EXPECT_EQ(m->name(), e.name);
    EXPECT_EQ(m->input_type()->full_name(), package + "." + e.request);
    EXPECT_EQ(m->output_type()->full_name(), package + "." + e.response);
    EXPECT_EQ(kindOf(m), e.kind);
  }
}

class SchemaContract : public ::testing::TestWithParam<ExpectedFile> {};

TEST_P(SchemaContract, CompiledFileMatchesContract) {
  const ExpectedFile& e = GetParam();
  const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(e.path);
  ASSERT_NE(f, nullptr) << e.path << " is not linked into the proto library";
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  const std::string package = e.path.rfind("zio/endpoint/", 0) == 0 ? "zio.endpoint" : "zio.parameter";
  EXPECT_EQ(f->package(), package);

  std::vector<std::string> imports;
  for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
  if (e.importsAnyOrder) {
    EXPECT_EQ(std::set<std::string>(imports.begin(), imports.end()),
              std::set<std::string>(e.imports.begin(), e.imports.end()));
  } else {
    EXPECT_EQ(imports, e.imports);
  }

  ASSERT_EQ(f->message_type_count(), static_cast<int>(e.messages.size())) << "message count";
  for (int i = 0; i < f->message_type_count(); ++i) {
    ASSERT_EQ(f->message_type(i)->name(), e.messages[i].name) << "message order";
    expectMessage(f->message_type(i), e.messages[i], package);
  }
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(e.enums.size())) << "enum count";
  for (int i = 0; i < f->enum_type_count(); ++i) {
    ASSERT_EQ(f->enum_type(i)->name(), e.enums[i].name) << "enum order";
    expectEnum(f->enum_type(i), e.enums[i]);
  }
  ASSERT_EQ(f->service_count(), static_cast<int>(e.services.size())) << "service count";
  for (int i = 0; i < f->service_count(); ++i) {
    ASSERT_EQ(f->service(i)->name(), e.services[i].name);
    expectService(f->service(i), e.services[i], package);
  }
  EXPECT_EQ(f->extension_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllSchemaFiles, SchemaContract, ::testing::ValuesIn(loadContract()),
                         [](const ::testing::TestParamInfo<ExpectedFile>& info) {
                           std::string n = info.param.path;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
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
      if (!linked.insert(f->name()).second) continue;
      for (int i = 0; i < f->dependency_count(); ++i) todo.push_back(f->dependency(i));
    }
  }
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
  for (int i = 0; i < endpoint->method_count(); ++i) ++kinds[kindOf(endpoint->method(i))];
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{{"unary", 55}, {"server_stream", 5}, {"client_stream", 1}, {"bidi", 3}}));
  EXPECT_EQ(endpoint->FindMethodByName("SetActiveSlot")->index(), 38);
}

}  // namespace
