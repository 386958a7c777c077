// Compiles the cloud and common-data schema tree with protoc (the descriptor set is made in the
// build) and compares every file with the contract written out in schema_contract.txt; then checks
// that the code linked into connect_messages and connect_services was generated from the same files.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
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
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

struct ExpectedField {
  int number = 0;
  std::string name, type, oneof;
  bool repeated = false;
  bool deprecated = false;
};
struct ExpectedEnum {
  std::string name;  // "Name" or "Message.Name"
  std::vector<std::pair<std::string, int>> values;
};
struct ExpectedMessage {
  std::string name;
  std::vector<ExpectedField> fields;
};
struct ExpectedMethod {
  std::string name, request, response, kind;
};
struct ExpectedService {
  std::string name;
  std::vector<ExpectedMethod> methods;
};
struct ExpectedFile {
  std::string path, package;
  std::vector<std::string> imports;
  std::vector<ExpectedMessage> messages;
  std::vector<ExpectedEnum> enums;  // top-level and nested, in contract order
  std::vector<ExpectedService> services;
};

void PrintTo(const ExpectedFile& f, std::ostream* os) { *os << f.path; }

std::vector<ExpectedFile> loadContract() {
  const std::string path = ZHP_CONNECT_CONTRACT;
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
    if (t[0] == "file" && t.size() == 3) {
      files.push_back({});
      files.back().path = t[1];
      files.back().package = t[2];
      block = None;
      continue;
    }
    if (files.empty()) throw bad();
    ExpectedFile& f = files.back();
    if (t[0] == "imports") {
      f.imports.assign(t.begin() + 1, t.end());
    } else if (t[0] == "message" && t.size() == 2) {
      f.messages.push_back({t[1], {}});
      block = Message;
    } else if (t[0] == "enum" && t.size() == 2) {
      f.enums.push_back({t[1], {}});
      block = Enum;
    } else if (t[0] == "service" && t.size() == 2) {
      f.services.push_back({t[1], {}});
      block = Service;
    } else if (block == Message && t.size() >= 3 && std::isdigit(static_cast<unsigned char>(t[0][0]))) {
      ExpectedField fld;
      fld.number = std::stoi(t[0]);
      fld.name = t[1];
      fld.type = t[2];
      for (size_t i = 3; i < t.size(); ++i) {
        if (t[i] == "repeated")
          fld.repeated = true;
        else if (t[i] == "deprecated")
          fld.deprecated = true;
        else if (t[i].rfind("oneof=", 0) == 0)
          fld.oneof = t[i].substr(6);
        else
          throw bad();
      }
      f.messages.back().fields.push_back(fld);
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

const std::map<std::string, FieldDescriptor::Type>& scalarTypes() {
  static const std::map<std::string, FieldDescriptor::Type> m = {
      {"double", FieldDescriptor::TYPE_DOUBLE}, {"float", FieldDescriptor::TYPE_FLOAT},
      {"int32", FieldDescriptor::TYPE_INT32},   {"int64", FieldDescriptor::TYPE_INT64},
      {"uint32", FieldDescriptor::TYPE_UINT32}, {"uint64", FieldDescriptor::TYPE_UINT64},
      {"bool", FieldDescriptor::TYPE_BOOL},     {"string", FieldDescriptor::TYPE_STRING},
      {"bytes", FieldDescriptor::TYPE_BYTES},
  };
  return m;
}

// A contract type name as a full name: package names are lower case, type names are not.
std::string fullName(const std::string& type, const std::string& package) {
  return std::islower(static_cast<unsigned char>(type[0])) ? type : package + "." + type;
}

void expectType(const FieldDescriptor* field, const std::string& type, const std::string& package) {
  SCOPED_TRACE(field->full_name() + " as " + type);
  auto it = scalarTypes().find(type);
  if (it != scalarTypes().end()) {
    EXPECT_EQ(field->type(), it->second);
  } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
    EXPECT_EQ(field->message_type()->full_name(), fullName(type, package));
  } else if (field->type() == FieldDescriptor::TYPE_ENUM) {
    EXPECT_EQ(field->enum_type()->full_name(), fullName(type, package));
  } else {
    ADD_FAILURE() << "expected message or enum " << type << ", found " << field->type_name();
  }
}

void expectMessage(const Descriptor* d, const ExpectedMessage& m, const ExpectedFile& file) {
  SCOPED_TRACE(d->full_name());
  ASSERT_EQ(d->field_count(), static_cast<int>(m.fields.size())) << "field count";
  std::set<std::string> oneofs;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);  // declaration order
    const ExpectedField& e = m.fields[i];
    SCOPED_TRACE("field " + e.name);
    EXPECT_EQ(f->name(), e.name);
    EXPECT_EQ(f->number(), e.number);
    EXPECT_FALSE(f->is_map());
    expectType(f, e.type, file.package);
    EXPECT_EQ(f->is_repeated(), e.repeated) << "label";
    EXPECT_EQ(f->options().deprecated(), e.deprecated) << "deprecated";
    // Only the deprecated option, nothing else (no explicit packing, no JSON names of our own).
    google::protobuf::FieldOptions bare;
    if (e.deprecated) bare.set_deprecated(true);
    EXPECT_EQ(f->options().SerializeAsString(), bare.SerializeAsString()) << "field options";
    if (f->is_packable()) {
      EXPECT_TRUE(f->is_packed()) << "proto3 writes repeated numbers packed";
    }
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof ? oneof->name() : std::string(), e.oneof) << "oneof";
    // Singular scalars carry no presence; only messages and oneof members do.
    if (!f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      EXPECT_EQ(f->has_presence(), !e.oneof.empty()) << "presence";
    }
    if (oneof) oneofs.insert(oneof->name());
  }
  EXPECT_EQ(d->oneof_decl_count(), static_cast<int>(oneofs.size())) << "no synthetic oneofs (optional)";
  EXPECT_EQ(d->nested_type_count(), 0);
  EXPECT_EQ(d->reserved_range_count(), 0);
  EXPECT_EQ(d->reserved_name_count(), 0);
  EXPECT_EQ(d->extension_range_count(), 0);

  std::vector<std::string> nested;
  for (const ExpectedEnum& en : file.enums)
    if (en.name.rfind(m.name + ".", 0) == 0) nested.push_back(en.name.substr(m.name.size() + 1));
  ASSERT_EQ(d->enum_type_count(), static_cast<int>(nested.size())) << "nested enums";
  for (int i = 0; i < d->enum_type_count(); ++i) EXPECT_EQ(d->enum_type(i)->name(), nested[i]);
}

void expectEnum(const EnumDescriptor* d, const ExpectedEnum& e) {
  SCOPED_TRACE(d->full_name());
  EXPECT_FALSE(d->options().allow_alias());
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
    EXPECT_EQ(m->input_type()->full_name(), fullName(e.request, package));
    EXPECT_EQ(m->output_type()->full_name(), fullName(e.response, package));
    EXPECT_EQ(kindOf(m), e.kind);
  }
}

class SchemaContract : public ::testing::TestWithParam<ExpectedFile> {};

TEST_P(SchemaContract, CompiledFileMatchesContract) {
  const ExpectedFile& e = GetParam();
  const FileDescriptor* f = protocPool().FindFileByName(e.path);
  ASSERT_NE(f, nullptr) << e.path << " is not in the schema tree";
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->package(), e.package);
  EXPECT_EQ(f->options().SerializeAsString(), "") << "file options";

  std::vector<std::string> imports;
  for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
  EXPECT_EQ(imports, e.imports);
  EXPECT_EQ(f->public_dependency_count(), 0);

  ASSERT_EQ(f->message_type_count(), static_cast<int>(e.messages.size())) << "message count";
  for (int i = 0; i < f->message_type_count(); ++i) {
    ASSERT_EQ(f->message_type(i)->name(), e.messages[i].name) << "message order";
    expectMessage(f->message_type(i), e.messages[i], e);
  }
  std::vector<const ExpectedEnum*> topLevel;
  for (const ExpectedEnum& en : e.enums) {
    const auto dot = en.name.find('.');
    if (dot == std::string::npos) {
      topLevel.push_back(&en);
    } else {
      const Descriptor* owner = f->FindMessageTypeByName(en.name.substr(0, dot));
      ASSERT_NE(owner, nullptr) << en.name;
      const EnumDescriptor* nested = owner->FindEnumTypeByName(en.name.substr(dot + 1));
      ASSERT_NE(nested, nullptr) << en.name;
      expectEnum(nested, en);
    }
  }
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(topLevel.size())) << "enum count";
  for (int i = 0; i < f->enum_type_count(); ++i) {
    ASSERT_EQ(f->enum_type(i)->name(), topLevel[i]->name) << "enum order";
    expectEnum(f->enum_type(i), *topLevel[i]);
  }
  ASSERT_EQ(f->service_count(), static_cast<int>(e.services.size())) << "service count";
  for (int i = 0; i < f->service_count(); ++i) {
    ASSERT_EQ(f->service(i)->name(), e.services[i].name);
    expectService(f->service(i), e.services[i], e.package);
  }
  EXPECT_EQ(f->extension_count(), 0);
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
                           std::string n = info.param.path.substr(std::string("connect/").size());
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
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
