#pragma once
// A schema contract: the messages, enums and services of a tree of schema files written out
// independently of those files (a text table), and the GoogleTest checks that compare compiled
// descriptors with it, so that a changed package, import, declaration order, field number, type,
// label, oneof, reservation or method shape fails a test. The suites that own a tree read its
// table and check whichever pool they compare (the linked code's, or protoc's own).
//
// The table, one declaration a line ('#' starts a comment):
//   file <path> <package>           declarations below belong to this file, in this order
//   imports <path> ...              exact ordered import list (nothing after "imports": none)
//   imports_any_order <path> ...    the same set of imports in any order
//   message <Name>                  a top-level message
//   enum <Name> / enum <Msg>.<Name> a top-level enum, or one nested in message <Msg> of the file
//   service <Name>
//   <no> <name> <type> [repeated] [oneof=<name>] [deprecated]
//                                   fields in declaration order; <type> is a scalar, a type of the
//                                   file's package (Name or Msg.Name), a full name (pkg.Name), or
//                                   map<key,value>
//   reserved <no> / reserved_name <name>   inside a message
//   option allow_alias              inside an enum
//   <VALUE> <number>                enum values in declaration order
//   rpc <Method> <Request> <Response> unary|client_stream|server_stream|bidi

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace schemacontract {

struct ExpectedField {
  int number = 0;
  std::string name, type, oneof;
  bool repeated = false;
  bool deprecated = false;
};
struct ExpectedMessage {
  std::string name;
  std::vector<ExpectedField> fields;
  std::set<int> reserved;
  std::set<std::string> reservedNames;
};
struct ExpectedEnum {
  std::string name;  // "Name" or "Message.Name"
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
  std::string path, package;
  std::vector<std::string> imports;
  bool importsAnyOrder = false;
  std::vector<ExpectedMessage> messages;
  std::vector<ExpectedEnum> enums;  // top-level and nested, in table order
  std::vector<ExpectedService> services;
};

inline void PrintTo(const ExpectedFile& f, std::ostream* os) { *os << f.path; }

// Reads the table at path; throws std::runtime_error naming the first line it cannot read.
inline std::vector<ExpectedFile> load(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<ExpectedFile> files;
  enum { None, Message, Enum, Service } block = None;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream words(line);
    std::vector<std::string> t;
    for (std::string w; words >> w;) t.push_back(w);
    if (t.empty() || t[0][0] == '#') continue;
    const auto bad = [&] { return std::runtime_error(path + " line " + std::to_string(lineNo) + ": " + line); };
    if (t[0] == "file") {
      if (t.size() != 3) throw bad();
      files.push_back({});
      files.back().path = t[1];
      files.back().package = t[2];
      block = None;
      continue;
    }
    if (files.empty()) throw bad();
    ExpectedFile& f = files.back();
    if (t[0] == "imports" || t[0] == "imports_any_order") {
      f.imports.assign(t.begin() + 1, t.end());
      f.importsAnyOrder = t[0] == "imports_any_order";
    } else if (t[0] == "message" && t.size() == 2) {
      f.messages.push_back({t[1], {}, {}, {}});
      block = Message;
    } else if (t[0] == "enum" && t.size() == 2) {
      f.enums.push_back({t[1], false, {}});
      block = Enum;
    } else if (t[0] == "service" && t.size() == 2) {
      f.services.push_back({t[1], {}});
      block = Service;
    } else if (block == Message && t[0] == "reserved" && t.size() == 2) {
      f.messages.back().reserved.insert(std::stoi(t[1]));
    } else if (block == Message && t[0] == "reserved_name" && t.size() == 2) {
      f.messages.back().reservedNames.insert(t[1]);
    } else if (block == Message && t.size() >= 3 && std::isdigit(static_cast<unsigned char>(t[0][0]))) {
      ExpectedField field;
      field.number = std::stoi(t[0]);
      field.name = t[1];
      field.type = t[2];
      for (size_t i = 3; i < t.size(); ++i) {
        if (t[i] == "repeated")
          field.repeated = true;
        else if (t[i] == "deprecated")
          field.deprecated = true;
        else if (t[i].rfind("oneof=", 0) == 0)
          field.oneof = t[i].substr(6);
        else
          throw bad();
      }
      f.messages.back().fields.push_back(field);
    } else if (block == Enum && t[0] == "option" && t.size() == 2 && t[1] == "allow_alias") {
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

// A file's path as a test name: letters and digits, the rest '_', without `prefix`.
inline std::string testName(std::string path, const std::string& prefix = {}) {
  if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
  for (char& c : path)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return path;
}

inline std::string kindOf(const google::protobuf::MethodDescriptor* m) {
  if (m->client_streaming() && m->server_streaming()) return "bidi";
  if (m->client_streaming()) return "client_stream";
  if (m->server_streaming()) return "server_stream";
  return "unary";
}

namespace detail {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::ServiceDescriptor;

inline const std::map<std::string, FieldDescriptor::Type>& scalarTypes() {
  static const std::map<std::string, FieldDescriptor::Type> types = {
      {"double", FieldDescriptor::TYPE_DOUBLE}, {"float", FieldDescriptor::TYPE_FLOAT},
      {"int32", FieldDescriptor::TYPE_INT32},   {"int64", FieldDescriptor::TYPE_INT64},
      {"uint32", FieldDescriptor::TYPE_UINT32}, {"uint64", FieldDescriptor::TYPE_UINT64},
      {"sint32", FieldDescriptor::TYPE_SINT32}, {"sint64", FieldDescriptor::TYPE_SINT64},
      {"bool", FieldDescriptor::TYPE_BOOL},     {"string", FieldDescriptor::TYPE_STRING},
      {"bytes", FieldDescriptor::TYPE_BYTES},
  };
  return types;
}

// A table type name as a full name: package names are lower case, type names are not.
inline std::string fullName(const std::string& type, const std::string& package) {
  return std::islower(static_cast<unsigned char>(type[0])) ? type : package + "." + type;
}

inline void expectType(const FieldDescriptor* field, const std::string& type, const std::string& package) {
  SCOPED_TRACE(field->full_name() + " as " + type);
  const auto scalar = scalarTypes().find(type);
  if (scalar != scalarTypes().end()) {
    EXPECT_EQ(field->type(), scalar->second);
  } else if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
    EXPECT_EQ(field->message_type()->full_name(), fullName(type, package));
  } else if (field->type() == FieldDescriptor::TYPE_ENUM) {
    EXPECT_EQ(field->enum_type()->full_name(), fullName(type, package));
  } else {
    ADD_FAILURE() << "expected message or enum " << type << ", found " << field->type_name();
  }
}

inline void expectMessage(const Descriptor* d, const ExpectedMessage& m, const ExpectedFile& file) {
  SCOPED_TRACE(d->full_name());
  ASSERT_EQ(d->field_count(), static_cast<int>(m.fields.size())) << "field count";
  std::set<std::string> oneofs;
  int maps = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);  // declaration order
    const ExpectedField& e = m.fields[size_t(i)];
    SCOPED_TRACE("field " + e.name);
    EXPECT_EQ(f->name(), e.name);
    EXPECT_EQ(f->number(), e.number);
    const bool isMap = e.type.rfind("map<", 0) == 0;
    EXPECT_EQ(f->is_map(), isMap);
    if (isMap) {
      const auto comma = e.type.find(',');
      ASSERT_TRUE(f->is_map());
      expectType(f->message_type()->map_key(), e.type.substr(4, comma - 4), file.package);
      expectType(f->message_type()->map_value(), e.type.substr(comma + 1, e.type.size() - comma - 2), file.package);
    } else {
      expectType(f, e.type, file.package);
      EXPECT_EQ(f->is_repeated(), e.repeated) << "label";
      if (f->is_packable()) {
        EXPECT_TRUE(f->is_packed()) << "proto3 writes repeated numbers packed";
      }
    }
    // Only the deprecated option, nothing else (no explicit packing, no JSON names of our own).
    google::protobuf::FieldOptions bare;
    if (e.deprecated) bare.set_deprecated(true);
    EXPECT_EQ(f->options().SerializeAsString(), bare.SerializeAsString()) << "field options";
    const auto* oneof = f->real_containing_oneof();
    EXPECT_EQ(oneof ? oneof->name() : std::string(), e.oneof) << "oneof";
    // Singular scalars carry no presence; only messages and oneof members do.
    if (!f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      EXPECT_EQ(f->has_presence(), !e.oneof.empty()) << "presence";
    }
    if (oneof) oneofs.insert(oneof->name());
    maps += f->is_map();
  }
  EXPECT_EQ(d->oneof_decl_count(), static_cast<int>(oneofs.size())) << "no synthetic oneofs (optional)";
  EXPECT_EQ(d->nested_type_count(), maps) << "nested types other than map entries";
  EXPECT_EQ(d->extension_range_count(), 0);

  std::set<int> reserved;
  for (int i = 0; i < d->reserved_range_count(); ++i)
    for (int n = d->reserved_range(i)->start; n < d->reserved_range(i)->end; ++n) reserved.insert(n);
  EXPECT_EQ(reserved, m.reserved);
  std::set<std::string> reservedNames;
  for (int i = 0; i < d->reserved_name_count(); ++i) reservedNames.insert(d->reserved_name(i));
  EXPECT_EQ(reservedNames, m.reservedNames);

  std::vector<std::string> nested;
  for (const ExpectedEnum& en : file.enums)
    if (en.name.rfind(m.name + ".", 0) == 0) nested.push_back(en.name.substr(m.name.size() + 1));
  ASSERT_EQ(d->enum_type_count(), static_cast<int>(nested.size())) << "nested enums";
  for (int i = 0; i < d->enum_type_count(); ++i) EXPECT_EQ(d->enum_type(i)->name(), nested[size_t(i)]);
}

inline void expectEnum(const EnumDescriptor* d, const ExpectedEnum& e) {
  SCOPED_TRACE(d->full_name());
  EXPECT_EQ(d->options().allow_alias(), e.allowAlias);
  ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size()));
  for (int i = 0; i < d->value_count(); ++i) {
    EXPECT_EQ(d->value(i)->name(), e.values[size_t(i)].first);
    EXPECT_EQ(d->value(i)->number(), e.values[size_t(i)].second);
  }
}

inline void expectService(const ServiceDescriptor* d, const ExpectedService& s, const std::string& package) {
  SCOPED_TRACE(d->full_name());
  ASSERT_EQ(d->method_count(), static_cast<int>(s.methods.size()));
  for (int i = 0; i < d->method_count(); ++i) {
    const auto* m = d->method(i);
    const ExpectedMethod& e = s.methods[size_t(i)];
    SCOPED_TRACE("method " + std::to_string(i) + " " + e.name);
    EXPECT_EQ(m->name(), e.name);
    EXPECT_EQ(m->input_type()->full_name(), fullName(e.request, package));
    EXPECT_EQ(m->output_type()->full_name(), fullName(e.response, package));
    EXPECT_EQ(kindOf(m), e.kind);
  }
}

}  // namespace detail

// Compares one compiled file with its table entry (GoogleTest failures on every difference).
inline void expectFile(const google::protobuf::FileDescriptor* f, const ExpectedFile& e) {
  using google::protobuf::Descriptor;
  using google::protobuf::EnumDescriptor;
  ASSERT_NE(f, nullptr) << e.path << " is not in the pool";
  EXPECT_EQ(f->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->package(), e.package);
  EXPECT_EQ(f->options().SerializeAsString(), "") << "file options";

  std::vector<std::string> imports;
  for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
  if (e.importsAnyOrder) {
    EXPECT_EQ(std::set<std::string>(imports.begin(), imports.end()),
              std::set<std::string>(e.imports.begin(), e.imports.end()));
  } else {
    EXPECT_EQ(imports, e.imports);
  }
  EXPECT_EQ(f->public_dependency_count(), 0);

  ASSERT_EQ(f->message_type_count(), static_cast<int>(e.messages.size())) << "message count";
  for (int i = 0; i < f->message_type_count(); ++i) {
    ASSERT_EQ(f->message_type(i)->name(), e.messages[size_t(i)].name) << "message order";
    detail::expectMessage(f->message_type(i), e.messages[size_t(i)], e);
  }
  std::vector<const ExpectedEnum*> topLevel;
  for (const ExpectedEnum& en : e.enums) {
    const auto dot = en.name.find('.');
    if (dot == std::string::npos) {
      topLevel.push_back(&en);
      continue;
    }
    const Descriptor* owner = f->FindMessageTypeByName(en.name.substr(0, dot));
    ASSERT_NE(owner, nullptr) << en.name;
    const EnumDescriptor* nested = owner->FindEnumTypeByName(en.name.substr(dot + 1));
    ASSERT_NE(nested, nullptr) << en.name;
    detail::expectEnum(nested, en);
  }
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(topLevel.size())) << "enum count";
  for (int i = 0; i < f->enum_type_count(); ++i) {
    ASSERT_EQ(f->enum_type(i)->name(), topLevel[size_t(i)]->name) << "enum order";
    detail::expectEnum(f->enum_type(i), *topLevel[size_t(i)]);
  }
  ASSERT_EQ(f->service_count(), static_cast<int>(e.services.size())) << "service count";
  for (int i = 0; i < f->service_count(); ++i) {
    ASSERT_EQ(f->service(i)->name(), e.services[size_t(i)].name);
    detail::expectService(f->service(i), e.services[size_t(i)], e.package);
  }
  EXPECT_EQ(f->extension_count(), 0);
}

}  // namespace schemacontract
