// Reading and changing property documents in memory: key paths, typed access, errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Properties.h"
#include "support/TestSupport.h"

using nlohmann::json;
using properties::Props;
using testsupport::errorText;

namespace {

// Shared fixture for the lookup, conversion and refused-write tests. Each test parses its own
// copy, so changes made by one don't reach the next. The tables below depend on its shape: "list"
// has exactly three elements, so list[2] is the last that resolves and list[5] is out of range.
const char* const kDoc = R"({
  "a": {"b": "x"},
  "list": [{"name": "n0"}, {"name": "n1"}, {"name": "n2"}],
  "n": 5,
  "f": 1.5,
  "flag": true,
  "names": ["p", "q"],
  "nums": [1, 2, 3],
  "empty": {}
})";

// The empty key addresses the root, so this returns the complete document by value. Tests compare
// it with the expected JSON to catch side effects that a lookup of a single key would miss.
json whole(const std::shared_ptr<Props>& props) { return props->get<json>(""); }

// Each key goes through both has() and get(), which must agree on whether it resolves. Names are
// separated by "/", and an index in brackets follows the name of an array.
TEST(PropsKeyPaths, ResolveNamesIndicesAndTheRoot) {
  struct Case {
    const char* key;
    bool resolves;
    // Rows that don't resolve put {} here, which is a null json and is not compared.
    json value;  // when it resolves
  };
  // nlohmann reads a braced list as an object when every element is a pair starting with a string,
  // so {{"b", "x"}} means {"b":"x"} and not a nested array.
  const std::vector<Case> cases = {
      {"", true, json::parse(kDoc)},
      {"a", true, {{"b", "x"}}},
      {"a/b", true, "x"},
      {"a/", true, {{"b", "x"}}},  // a trailing "/" ends at the member
      {"a/c", false, {}},
      {"q/r", false, {}},
      {"list[1]", true, {{"name", "n1"}}},
      {"list[1]/name", true, "n1"},
      {"list[2]/name", true, "n2"},
      {"list[5]/name", false, {}},
      {"list[-1]", false, {}},
      {"list[x]", false, {}},
      {"list[1", false, {}},
      {"a[0]", false, {}},  // not an array
      {"n/x", false, {}},   // a name step on a number
      {"/a", false, {}},    // leading "/" is a step with the empty name
      {"a//b", false, {}},
      {"nums[0]", true, 1},
      {"nums[2]", true, 3},
  };
  auto props = properties::createFromString(kDoc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(props->has(c.key), c.resolves);
    if (c.resolves) {
      EXPECT_EQ(props->get<json>(c.key), c.value);
    } else {
      // The string "default" occurs nowhere in kDoc, so getting it back proves that the fallback
      // was used.
      EXPECT_EQ(props->get<json>(c.key, json("default")), json("default"));
    }
  }
  // Failed lookups create nothing.
  EXPECT_EQ(whole(props), json::parse(kDoc));
}

// With a default, get() doesn't throw for a missing key or for a value of the wrong kind; both
// give the default.
TEST(PropsTypedGet, ConvertsOrFallsBackToTheDefault) {
  auto props = properties::createFromString(kDoc);
  EXPECT_EQ(props->get<int>("n", 0), 5);
  EXPECT_EQ(props->get<std::int64_t>("n", 0), 5);
  EXPECT_EQ(props->get<std::uint16_t>("n", 0), 5);
  EXPECT_EQ(props->get<std::uint64_t>("n", 0), 5u);
  EXPECT_EQ(props->get<double>("f", 0), 1.5);
  EXPECT_EQ(props->get<float>("f", 0), 1.5f);
  EXPECT_EQ(props->get<bool>("flag", false), true);
  EXPECT_EQ(props->get<std::string>("list[0]/name", ""), "n0");
  EXPECT_EQ(props->get<std::vector<std::string>>("names", {}), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(props->get<std::vector<int>>("nums", {}), (std::vector<int>{1, 2, 3}));
  // Integers convert to float element by element. In the refused case below, string elements can't
  // become int, so the whole default {9} comes back and not a partly filled vector.
  EXPECT_EQ(props->get<std::vector<float>>("nums", {}), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(props->get<std::vector<json>>("list", {}).size(), 3u);

  // Values the conversion refuses count as missing.
  EXPECT_EQ(props->get<int>("a/b", 7), 7);
  // A number is not turned into text: 5 read as a string counts as missing rather than giving "5".
  EXPECT_EQ(props->get<std::string>("n", "d"), "d");
  EXPECT_EQ(props->get<bool>("a/b", false), false);
  EXPECT_EQ(props->get<std::vector<int>>("names", {9}), std::vector<int>{9});
  EXPECT_EQ(props->get<std::vector<std::string>>("a", {"d"}), std::vector<std::string>{"d"});
  EXPECT_EQ(props->get<int>("missing/key", -1), -1);
}

// Without a default the same situations throw. The keys cover a value of the wrong type, a missing
// last name, a missing first name and an index on a string, and all give the same message.
TEST(PropsTypedGet, WithoutDefaultNamesTheKeyAndTheFile) {
  auto props = properties::createFromString(R"({"a":{"b":"x"}})");
  for (const char* key : {"a/b", "a/c", "q/r", "a/b[0]"}) {
    SCOPED_TRACE(key);
    // The message ends right after "in " because a document created from a string has no file name
    // to show.
    EXPECT_EQ(errorText([&] { props->get<int>(key); }), std::string("Setting '") + key + "' not found in ");
  }
  // The same key succeeds with the right type, so the failure for "a/b" above came from the
  // conversion and not from the lookup.
  EXPECT_EQ(props->get<std::string>("a/b"), "x");
}

TEST(PropsSet, CreatesMembersAndStoresEachTypeAsItsJsonKind) {
  auto props = properties::createFromString("{}");
  // Missing members on the way are created as objects, so one call on an empty document builds two
  // levels of nesting around the value.
  props->set<int>("a/b/c", 1);
  EXPECT_EQ(whole(props), json::parse(R"({"a":{"b":{"c":1}}})"));

  struct Case {
    const char* key;
    std::function<void(Props&)> set;
    // Checked apart from the value because nlohmann compares numbers across kinds: json(1) equals
    // json(1.0), so equality alone would not notice an integer stored as a float.
    json::value_t kind;
    json value;
  };
  // Values sit where a wrong type would show: 1ull << 63 doesn't fit a signed 64-bit integer, and
  // -(1ll << 40) doesn't fit 32 bits. The float is 0.25 because that is exact in binary; 0.1f
  // widened to double would differ from 0.1.
  const std::vector<Case> cases = {
      {"bool", [](Props& p) { p.set("bool", true); }, json::value_t::boolean, true},
      {"u16", [](Props& p) { p.set<std::uint16_t>("u16", 65535); }, json::value_t::number_unsigned, 65535},
      {"u64", [](Props& p) { p.set<std::uint64_t>("u64", 1ull << 63); }, json::value_t::number_unsigned, 1ull << 63},
      {"i32", [](Props& p) { p.set<int>("i32", -3); }, json::value_t::number_integer, -3},
      {"i64", [](Props& p) { p.set<std::int64_t>("i64", -(1ll << 40)); }, json::value_t::number_integer, -(1ll << 40)},
      {"float", [](Props& p) { p.set<float>("float", 0.25f); }, json::value_t::number_float, 0.25},
      {"double", [](Props& p) { p.set<double>("double", 0.1); }, json::value_t::number_float, 0.1},
      {"string", [](Props& p) { p.set<std::string>("string", "t"); }, json::value_t::string, "t"},
      {"strings",
       [](Props& p) {
         p.set<std::vector<std::string>>("strings", {"u", "v"});
       },
       json::value_t::array,
       {"u", "v"}},
      {"floats", [](Props& p) { p.set<std::vector<float>>("floats", {0.5f}); }, json::value_t::array, {0.5}},
      {"ints",
       [](Props& p) {
         p.set<std::vector<int>>("ints", {4, 5});
       },
       json::value_t::array,
       {4, 5}},
      {"values",
       [](Props& p) {
         p.set<std::vector<json>>("values", {json(1), json("w")});
       },
       json::value_t::array,
       {1, "w"}},
      {"json",
       [](Props& p) {
         // A null value is still a member: the object keeps "k" and does not become empty.
         p.set<json>("json", json{{"k", nullptr}});
       },
       json::value_t::object,
       {{"k", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // All cases write to the same document, so their keys must stay distinct, and each lambda must
    // use the key given in its row.
    c.set(*props);
    const json stored = props->get<json>(c.key);
    EXPECT_EQ(stored.type(), c.kind);
    EXPECT_EQ(stored, c.value);
  }
}

TEST(PropsSet, ReachesIntoArrayElementsAndReplacesTheRoot) {
  auto props = properties::createFromString(kDoc);
  props->set<std::string>("list[1]/name", "z");
  // "deep" is created inside the existing third element, which keeps its "name".
  props->set<int>("list[2]/deep/er", 3);
  EXPECT_EQ(props->get<std::string>("list[1]/name"), "z");
  EXPECT_EQ(props->get<json>("list[2]"), json::parse(R"({"name":"n2","deep":{"er":3}})"));

  // Setting the empty key swaps the complete root, so no member of the old document survives.
  props->set<json>("", json{{"only", 1}});
  EXPECT_EQ(whole(props), json::parse(R"({"only":1})"));
}

TEST(PropsSet, RefusedPathLeavesTheDocumentAsItWas) {
  struct Case {
    const char* key;
    // Only the start is compared, since the rest of nlohmann's message is wording that this test
    // doesn't depend on.
    std::string error;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {"n/x", "[json.exception.type_error.305]"},  // a member inside a number
      {"list[5]/name", "[json.exception.out_of_range.401]"},
      {"a[0]", "[json.exception.type_error.304]"},           // an index on an object
      {"new/deeper[0]", "[json.exception.type_error.304]"},  // created members are taken back
      {"list[x]", "element not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A fresh document for each case, so that a change left behind by one refusal can't affect the
    // next.
    auto props = properties::createFromString(kDoc);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with"; otherwise it is npos.
    EXPECT_EQ(errorText([&] { props->set<int>(c.key, 1); }).rfind(c.error, 0), 0u);
    EXPECT_EQ(whole(props), json::parse(kDoc));
  }
  // In nlohmann, a null turns into an object when a member is written to it. The path fails only
  // at the index, after "a" would have been created, so the root must go back to null and not stay
  // as an empty object.
  auto nullRoot = properties::createFromString("null");
  EXPECT_THROW(nullRoot->set<int>("a/b[0]", 1), json::type_error);
  EXPECT_EQ(whole(nullRoot), json());
}

TEST(PropsRemove, ErasesOnlyAMemberOfTheRoot) {
  auto props = properties::createFromString(kDoc);
  EXPECT_TRUE(props->remove("n"));
  EXPECT_FALSE(props->has("n"));
  EXPECT_FALSE(props->remove("n"));
  EXPECT_FALSE(props->remove("a/b"));  // a name, not a key path
  EXPECT_TRUE(props->has("a/b"));

  auto array = properties::createFromString("[1]");
  // Members can be erased by name only from an object, so an array root throws instead of
  // returning false.
  EXPECT_THROW(array->remove("x"), json::type_error);
}

TEST(PropsUpdateFrom, AppliesAssignmentsAndReportsChanges) {
  auto props = properties::createFromString(R"({"c":true})");
  // Assignments are separated by ";" and their values are parsed as JSON. An empty value removes
  // the member, which is why "c" is gone afterwards.
  EXPECT_TRUE(props->updateFrom(R"(a=1;b="t";c=)"));
  EXPECT_EQ(whole(props), json::parse(R"({"a":1,"b":"t"})"));

  // Values compare with the text taken as a string, so both are stored once more; then c, missing
  // with an empty value, is not JSON.
  EXPECT_THROW(props->updateFrom(R"(a=1;b="t";c=)"), json::parse_error);
  EXPECT_EQ(whole(props), json::parse(R"({"a":1,"b":"t"})"));

  auto text = properties::createFromString(R"({"name":"abc","o":{}})");
  // The bare word abc is not valid JSON, so this call would throw if the comparison with the
  // stored string did not come first.
  EXPECT_FALSE(text->updateFrom("name=abc"));            // equal to the text: not parsed
  EXPECT_FALSE(text->updateFrom("no assignment here"));  // skipped
  EXPECT_TRUE(text->updateFrom("o/inner=[1,2]"));
  EXPECT_EQ(text->get<json>("o/inner"), json({1, 2}));
  // The last name may be new, as "inner" was above, but its parent must exist. This differs from
  // set(), which creates the parents.
  EXPECT_EQ(errorText([&] { text->updateFrom("missing/inner=1"); }), "Could not find property 'missing'");
  EXPECT_EQ(whole(text), json::parse(R"({"name":"abc","o":{"inner":[1,2]}})"));
}

TEST(PropsDumpToStream, WritesIndentedJsonOrNamesTheMissingMember) {
  auto props = properties::createFromString(R"({"x":{},"y":{"z":[1]}})");
  std::ostringstream all;
  // Output is indented by two spaces and ends with a newline; an empty object stays on one line as
  // {}.
  props->dumpToStream(all);
  EXPECT_EQ(all.str(), "{\n  \"x\": {},\n  \"y\": {\n    \"z\": [\n      1\n    ]\n  }\n}\n");

  std::ostringstream node;
  props->dumpToStream("y", node);
  EXPECT_EQ(node.str(), "{\n  \"z\": [\n    1\n  ]\n}\n");

  struct Case {
    const char* names;
    const char* error;
  };
  // The error gives just the name that failed, not the path: "x/y" reports 'y'. Steps are member
  // names only, so "0" does not index the array, and the empty string is looked up as a name
  // instead of meaning the root as it does in get().
  for (const Case& c : {Case{"x/y", "Could not find property 'y'"}, Case{"z", "Could not find property 'z'"},
                        Case{"y/z/0", "Could not find property '0'"}, Case{"", "Could not find property ''"}}) {
    SCOPED_TRACE(c.names);
    std::ostringstream out;
    EXPECT_EQ(errorText([&] { props->dumpToStream(c.names, out); }), c.error);
  }
}

TEST(PropsSubDocument, ReadsAndWritesTheParentsDocument) {
  auto props = properties::createFromString(R"({"deviceInfo":{"uuid":{"cmd":"echo","seed":"s"}}})");
  // The second argument says whether a missing node is acceptable: true gives a null pointer,
  // false throws with the full path.
  EXPECT_EQ(props->get_prop("deviceInfo/missing", true), nullptr);
  EXPECT_EQ(errorText([&] { props->get_prop("deviceInfo/missing", false); }), "Could not find 'deviceInfo/missing'");

  auto uuid = props->get_prop("deviceInfo/uuid", false);
  ASSERT_NE(uuid, nullptr);
  EXPECT_EQ(uuid->get<std::string>("cmd", ""), "echo");
  EXPECT_EQ(uuid->get<std::string>("network_interface", ""), "");
  // The key in the message is relative to the sub-document, without the "deviceInfo/uuid" that
  // leads to it.
  EXPECT_EQ(errorText([&] { uuid->get<std::string>("network_interface"); }),
            "Setting 'network_interface' not found in ");
  // There is no storage behind a document made from a string, so there is nothing to refresh and
  // the call returns false.
  EXPECT_FALSE(uuid->refreshFromStorage());

  uuid->set<std::string>("seed", "t");
  EXPECT_EQ(props->get<std::string>("deviceInfo/uuid/seed"), "t");

  auto deviceInfo = props->get_prop("deviceInfo", false);
  // A sub-document can be taken from another one. Its path starts at that node, and it still sees
  // the value written through the first view.
  auto nested = deviceInfo->get_prop("uuid", false);
  EXPECT_EQ(nested->get<std::string>("seed"), "t");
}

TEST(PropsSubDocument, FollowsItsNodeWhenTheParentReplacesIt) {
  auto props = properties::createFromString(R"({"topology":{"a":1}})");
  auto topology = props->get_prop("topology", false);

  props->set<json>("topology", json{{"a", 2}});
  EXPECT_EQ(topology->get<int>("a"), 2);

  // Replacing the root destroys every old node, so a view that kept a pointer to its node would
  // now dangle. Reading 3 shows that it reaches the node now at its path.
  props->set<json>("", json{{"topology", {{"a", 3}}}});
  EXPECT_EQ(topology->get<int>("a"), 3);

  // Gone: reads as missing, writes fail, nothing is recreated behind the caller's back.
  EXPECT_TRUE(props->remove("topology"));
  EXPECT_FALSE(topology->has("a"));
  EXPECT_EQ(topology->get<int>("a", -1), -1);
  // The error names the sub-document's own path, not the key "a", because the node that should
  // hold "a" is what is missing.
  EXPECT_EQ(errorText([&] { topology->set<int>("a", 4); }), "Could not find 'topology'");
  EXPECT_FALSE(props->has("topology"));
}

// A json value has no locking of its own, so writing through the view while reading through the
// parent is a data race unless both take one lock. A thread sanitizer shows a broken lock more
// reliably than the checks do.
TEST(PropsSubDocument, SharesTheParentsLockAcrossThreads) {
  auto props = properties::createFromString(R"({"sub":{"v":0},"w":0})");
  auto sub = props->get_prop("sub", false);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) sub->set<int>("v", i);
  });
  for (int i = 0; i < 2000; ++i) {
    props->set<int>("w", i);
    // EXPECT and not ASSERT: a failing ASSERT would return while the thread is still joinable, and
    // destroying it then ends the process.
    EXPECT_TRUE(props->has("sub/v"));
    // Copies the whole tree, including the "v" that the writer is changing, so the lock has to
    // cover the complete copy.
    props->get<json>("");
  }
  // Must come before the final read: only then is the last write, 1999, certain to be done.
  writer.join();
  EXPECT_EQ(props->get<int>("sub/v"), 1999);
}

TEST(PropsFromString, RefusesInvalidJson) {
  EXPECT_THROW(properties::createFromString("{"), json::parse_error);
  // Empty text is an error too; it does not stand for an empty document.
  EXPECT_THROW(properties::createFromString(""), json::parse_error);
}

}  // namespace

namespace {

// An array holding an array ... n deep around the number 1; built by moving, so the test itself
// never recurses.
json nestedArrays(std::size_t n) {
  // With n of 0 the bare number is returned; with 2 the result is [[1]].
  json value = 1;
  for (std::size_t i = 0; i < n; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// The same value as nestedArrays(n), but as JSON text: 2 gives "[[1]]".
std::string nestedText(std::size_t n) { return std::string(n, '[') + "1" + std::string(n, ']'); }

// "a/a/.../a", n names.
std::string deepKey(std::size_t n) {
  std::string key = "a";
  // Starts at 1 because the first name is already there: 3 gives "a/a/a". n must be at least 1, as
  // 0 would also give "a".
  for (std::size_t i = 1; i < n; ++i) key += "/a";
  return key;
}

}  // namespace

// Nesting without bound makes every save huge and crashes printing, comparing and copying; the
// store takes 256 levels and refuses the next, however it is offered.
TEST(PropsNesting, TakesTheLimitAndRefusesOneLevelMore) {
  // A level is one array or object; the number in the middle adds none. So 256 brackets are taken
  // and 257 refused.
  const std::string tooDeep = " nested deeper than 256 levels";
  EXPECT_NO_THROW(properties::createFromString(nestedText(256)));
  for (const std::size_t n : {257u, 100000u}) {
    EXPECT_EQ(errorText([&] { properties::createFromString(nestedText(n)); }), "Property document" + tooDeep);
  }

  auto props = properties::createFromString(R"({"keep": 1})");
  const json before = whole(props);
  struct Case {
    const char* what;
    std::function<void(Props&)> change;
    std::string error;  // empty: taken
  };
  // Levels add up from the root. Under "v" the root object counts as one, so 255 arrays make 256
  // and 256 make 257. A key of 256 names needs 256 objects, and a key of 200 names with 57 arrays
  // reaches 257. A value put at the root itself may use all 256.
  const std::vector<Case> cases{
      {"value at the limit", [](Props& p) { p.set<json>("v", nestedArrays(255)); }, ""},
      {"value one over", [](Props& p) { p.set<json>("v", nestedArrays(256)); }, "Setting 'v'" + tooDeep},
      {"value far over", [](Props& p) { p.set<json>("v", nestedArrays(100000)); }, "Setting 'v'" + tooDeep},
      {"root at the limit", [](Props& p) { p.set<json>("", nestedArrays(256)); }, ""},
      {"root one over", [](Props& p) { p.set<json>("", nestedArrays(257)); }, "Setting ''" + tooDeep},
      {"element of a list",
       [](Props& p) {
         // The vector becomes an array of its own, so the root, the list and the 256 arrays in its
         // second element make 258. The limit applies to the deepest element, not just the first.
         p.set<std::vector<json>>("l", {1, nestedArrays(256)});
       },
       "Setting 'l'" + tooDeep},
      {"key path at the limit", [](Props& p) { p.set<int>(deepKey(256), 1); }, ""},
      {"key path one over", [](Props& p) { p.set<int>(deepKey(257), 1); }, "Setting '" + deepKey(257) + "'" + tooDeep},
      {"key path and value", [](Props& p) { p.set<json>(deepKey(200), nestedArrays(57)); },
       "Setting '" + deepKey(200) + "'" + tooDeep},
      {"update at the limit", [](Props& p) { p.updateFrom("u=" + nestedText(255)); }, ""},
      {"update one over", [](Props& p) { p.updateFrom("u=" + nestedText(256)); }, "Setting 'u'" + tooDeep},
      {"update far over", [](Props& p) { p.updateFrom("u=" + nestedText(100000)); }, "Setting 'u'" + tooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Accepted cases leave deep values behind, so the starting document is put back before each
    // case.
    props->set<json>("", before);
    // errorText returns "(no error)" when nothing is thrown, which is what a case with an empty
    // error expects.
    EXPECT_EQ(errorText([&] { c.change(*props); }), c.error.empty() ? "(no error)" : c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(whole(props), before);
    }
  }

  // A sub-document's values sit below the members that lead to it.
  props->set<json>("", json::parse(R"({"s": {"t": {}}})"));
  auto sub = props->get_prop("s/t", false);
  // The root, "s" and "t" already use three levels, so 253 arrays reach 256 and 254 go one over.
  // The error still names the key as given to the sub-document.
  EXPECT_NO_THROW(sub->set<json>("v", nestedArrays(253)));
  EXPECT_EQ(errorText([&] { sub->set<json>("v", nestedArrays(254)); }), "Setting 'v'" + tooDeep);
  EXPECT_EQ(errorText([&] { sub->updateFrom("w=" + nestedText(254)); }), "Setting 'w'" + tooDeep);
  std::ostringstream printed;
  props->dumpToStream(printed);  // prints, as everything the store holds can be
  EXPECT_FALSE(printed.str().empty());
}

TEST(PropsNesting, RefusedUpdateKeepsTheAssignmentsBeforeIt) {
  auto props = properties::createFromString("{}");
  // Assignments are applied one by one from left to right and not as a unit: "a" stays stored, "b"
  // is refused, and "c" is not reached.
  EXPECT_EQ(errorText([&] { props->updateFrom("a=1;b=" + nestedText(300) + ";c=2"); }),
            "Setting 'b' nested deeper than 256 levels");
  EXPECT_EQ(whole(props), json::parse(R"({"a": 1})"));
}
