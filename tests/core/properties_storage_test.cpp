// Property documents backed by files: opening, redirection, background write-back, callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/Properties.h"
#include "support/TestSupport.h"
#include "log/log.h"

using nlohmann::json;
using properties::CallbackToken;
using properties::Props;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::errorText;
using testsupport::eventually;
using testsupport::readJson;
using testsupport::readText;
using testsupport::TempDir;

namespace {

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line of a test reads it. An existing file is cut to the new text.
void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// One member of the file's document; null when the file does not parse or lacks it.
json member(const std::string& path, const std::string& name) {
  // The object check comes first, so a test can poll a file that is missing or does not parse and
  // simply get null until the member appears.
  const json doc = readJson(path);
  return doc.is_object() && doc.contains(name) ? doc[name] : json();
}

// A thread that runs body until the object goes away, also when an assertion ends the test early.
class LoopThread {
 public:
  explicit LoopThread(std::function<void()> body)
      : m_thread([this, body = std::move(body)] {
          while (!m_stop) body();
        }) {}
  // Joins before the object is gone, so what the body captures by reference must be declared
  // before the LoopThread.
  ~LoopThread() { stop(); }
  // Lets the current run of the body finish and then joins. A test may call it early to read final
  // counts; the joinable check makes the destructor's second call harmless.
  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  // Declared before the thread because members are initialised in this order, and the thread reads
  // the flag as soon as it starts.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Counts the writes of a store: its callbacks run once after each write.
struct WriteCounter {
  explicit WriteCounter(Props& props) : token(props.registerChangeCallback([this] { ++writes; })) {}
  std::atomic<int> writes{0};
  // Declared last, so it is destroyed first: the registration is withdrawn while the counter it
  // increments still exists.
  std::unique_ptr<CallbackToken> token;
};

// The second argument decides how trouble is reported. With true each problem throws its own
// error; with false an empty path gives no store, a missing file gives an empty one, and an
// unreadable file gives one that answers with defaults and refuses changes.
TEST(PropsFileFactories, RefuseEmptyPathsMissingAndBrokenFilesAsAsked) {
  TempDir dir;
  const std::string missing = dir.file("missing.json");
  const std::string broken = dir.file("broken.json");
  const std::string deep = dir.file("deep.json");
  const std::string folder = dir.file("folder.json");
  writeText(broken, "{\"a\":");
  // Balanced brackets make this valid JSON, so its depth is the only reason to refuse it: 100000
  // levels against the limit of 256.
  const std::string deepText = std::string(100000, '[') + std::string(100000, ']');
  writeText(deep, deepText);
  fs::create_directory(folder);
  using Factory = std::shared_ptr<Props> (*)(const std::string&, bool);
  // The casts give both functions one pointer type, so the same checks run for the writable and
  // the read-only factory.
  for (Factory create : {Factory(properties::createReadWriteFrom), Factory(properties::createReadOnlyFrom)}) {
    EXPECT_EQ(create("", false), nullptr);
    EXPECT_EQ(errorText([&] { create("", true); }), "empty path given");
    EXPECT_EQ(errorText([&] { create(missing, true); }), "property file not found: " + missing);
    EXPECT_THROW(create(broken, true), json::parse_error);

    auto absent = create(missing, false);
    ASSERT_NE(absent, nullptr);
    EXPECT_EQ(absent->get<json>(""), json());
    EXPECT_EQ(errorText([&] { absent->get<int>("k"); }), "Setting 'k' not found in " + missing);

    EXPECT_EQ(errorText([&] { create(deep, true); }), "Property file '" + deep + "' nested deeper than 256 levels");
    EXPECT_EQ(errorText([&] { create(folder, true); }),
              "Could not read property file '" + folder + "': Is a directory");

    for (const std::string& path : {broken, deep, folder}) {
      SCOPED_TRACE(path);
      std::shared_ptr<Props> unusable;
      ASSERT_NO_THROW(unusable = create(path, false));
      ASSERT_NE(unusable, nullptr);
      EXPECT_EQ(unusable->get<int>("a", 3), 3);
      // The writable store must refuse as well: accepting the change would end in a save over a
      // file whose content was never understood.
      EXPECT_ANY_THROW(unusable->set<int>("a", 4));
    }
  }
  // After all the openings and attempted changes, nothing was created and the unusable files keep
  // their bytes.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(readText(broken), "{\"a\":");
  EXPECT_EQ(readText(deep), deepText);
}

TEST(PropsFileStore, UseFileRedirectsOnceToTheNamedFile) {
  TempDir dir;
  LogCapture sink;
  // The redirection is logged at TRACE only, so the level is lowered for these cases and set to
  // INFO after the message has been looked for.
  zolva::log::setLogLevel(zolva::log::TRACE);
  struct Case {
    std::string content;
    std::string expectedPath;  // the file read and written
    // What a read with default 0 returns. chain.json holds no value of its own, so 0 shows that
    // its redirection to other.json, which would give 2, is not followed.
    int value;
  };
  const std::vector<Case> cases = {
      {R"({"useFile":"other.json"})", dir.file("other.json"), 2},
      {R"({"useFile":"sub/below.json"})", dir.file("sub/below.json"), 4},   // a folder below stays inside
      {R"({"useFile":"other.json","value":1})", dir.file("main.json"), 1},  // an ordinary setting
      {R"({"useFile":"chain.json"})", dir.file("chain.json"), 0},           // followed once only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The files are written anew for each case, since the case before may have added "written" to
    // one of them.
    writeText(dir.file("main.json"), c.content);
    writeText(dir.file("other.json"), R"({"value":2})");
    fs::create_directories(dir.file("sub"));
    writeText(dir.file("sub/below.json"), R"({"value":4})");
    writeText(dir.file("chain.json"), R"({"useFile":"other.json"})");
    {
      // The store lives in its own block: leaving it writes the pending change, so the file can be
      // checked straight after without waiting.
      auto props = properties::createReadWriteFrom(dir.file("main.json"), true);
      EXPECT_EQ(props->get<int>("value", 0), c.value);
      EXPECT_EQ(errorText([&] { props->get<int>("nothing"); }), "Setting 'nothing' not found in " + c.expectedPath);
      props->set<int>("written", 9);
    }
    EXPECT_EQ(member(c.expectedPath, "written"), 9);
    if (c.expectedPath != dir.file("main.json")) {
      // The file that redirects is only read; its bytes stay as they were, without even a change
      // of layout.
      EXPECT_EQ(readText(dir.file("main.json")), c.content);
    }
  }
  EXPECT_TRUE(sink.has(zolva::log::TRACE, "Using property file: '" + dir.file("other.json") + "'", "checkUseFile"));
  zolva::log::setLogLevel(zolva::log::INFO);

  writeText(dir.file("main.json"), R"({"useFile":3})");
  // When the file must be usable, a redirection that is not text is an error, and so is a target
  // that does not exist; the second error names the target, not the file that points to it.
  EXPECT_THROW(properties::createReadOnlyFrom(dir.file("main.json"), true), json::type_error);
  writeText(dir.file("main.json"), R"({"useFile":"absent.json"})");
  EXPECT_EQ(errorText([&] { properties::createReadOnlyFrom(dir.file("main.json"), true); }),
            "property file not found: " + dir.file("absent.json"));
}

// The redirection names "the file beside it": a name that leaves the folder would let a property
// file read and write any file.
TEST(PropsFileStore, UseFileNeverLeavesItsFolder) {
  TempDir dir;
  // The folder sub has to exist, so that sub/../../outside.json really leads to the outside file
  // and only the check of the name keeps the store away from it.
  fs::create_directories(dir.file("inner/sub"));
  const std::string main = dir.file("inner/main.json");
  const std::string outside = dir.file("outside.json");
  writeText(outside, R"({"value":1})");
  // An absolute path, two ways up through the parent, and three names that end in no file: empty,
  // the folder itself and a trailing slash.
  for (const std::string& name : {outside, std::string("../outside.json"), std::string("sub/../../outside.json"),
                                  std::string(""), std::string("."), std::string("sub/")}) {
    SCOPED_TRACE(name);
    const std::string content = json{{"useFile", name}}.dump();
    writeText(main, content);
    EXPECT_EQ(errorText([&] { properties::createReadWriteFrom(main, true); }),
              "Property file '" + main + "' redirects to '" + name + "', which is no file beside it");
    {
      // The block ends the store before the files are compared, so a change saved at its end would
      // show up there as well.
      LogCapture sink(zolva::log::ERROR);
      std::shared_ptr<Props> props;
      ASSERT_NO_THROW(props = properties::createReadWriteFrom(main, false));
      EXPECT_EQ(props->get<int>("value", 0), 0);
      EXPECT_ANY_THROW(props->set<int>("value", 2));
      EXPECT_TRUE(sink.has(zolva::log::ERROR,
                           "Property file '" + main + "' redirects to '" + name + "', which is no file beside it"));
    }
    EXPECT_EQ(readText(outside), R"({"value":1})");
    EXPECT_EQ(readText(main), content);
  }
}

// Without the demand for a usable file, neither a number nor a folder as target may throw from the
// factories. With it, the folder gives a read error that carries the target's path.
TEST(PropsFileStore, UseFileThatIsNoTextOrNamesAFolderDoesNotThrowWithoutMustExist) {
  TempDir dir;
  fs::create_directories(dir.file("sub"));
  const std::string main = dir.file("main.json");
  for (const std::string& content : {std::string(R"({"useFile":3})"), std::string(R"({"useFile":"sub"})")}) {
    SCOPED_TRACE(content);
    writeText(main, content);
    EXPECT_NO_THROW(properties::createReadWriteFrom(main, false));
    EXPECT_NO_THROW(properties::createReadOnlyFrom(main, false));
  }
  // A redirection that is no text is an ordinary setting.
  writeText(main, R"({"useFile":3})");
  EXPECT_EQ(properties::createReadOnlyFrom(main, false)->get<int>("useFile", 0), 3);
  writeText(main, R"({"useFile":"sub"})");
  EXPECT_EQ(errorText([&] { properties::createReadOnlyFrom(main, true); }),
            "Could not read property file '" + dir.file("sub") + "': Is a directory");
}

// A writer killed during a save leaves its temporary file; the next opening clears it.
TEST(PropsFileStore, OpeningForWritingRemovesStaleTemporaries) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, "{}");
  const pid_t child = ::fork();
  // The child leaves by _exit, so it runs no destructors and cannot delete the parent's temporary
  // folder.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);  // a process id that surely runs no more
  // The process id within the name is what marks the file as stale: its writer has ended, so
  // nobody will finish or rename it.
  const std::string stale = ".p.json.tmp-" + std::to_string(child) + "-0";
  writeText(dir.file(stale), "{\"half");

  properties::createReadOnlyFrom(path, true);  // a reader leaves the folder alone
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{stale, "p.json"}));
  properties::createReadWriteFrom(path, true);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.json"});
}

// A writable file in a folder that refuses new files still gets every change.
TEST(PropsSaver, FolderThatRefusesNewFilesStillGetsTheChange) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, R"({"a":1,"long":"a value that makes the old file longer than the new"})");
  ::chmod(path.c_str(), 0666);
  ::chmod(dir.path().c_str(), 0555);
  LogCapture sink(zolva::log::WARNING);
  // Root may create files whatever the folder's mode says, so the refusal only happens for an
  // unprivileged user.
  testsupport::runUnprivileged([&] {
    auto props = properties::createReadWriteFrom(path, true);
    WriteCounter counter(*props);
    props->remove("long");
    props->set<int>("a", 2);
    // The removal and the new value may be saved together or in two writes, hence at least one.
    ASSERT_TRUE(eventually([&] { return counter.writes >= 1; }));
    props->set<int>("a", 3);
    ASSERT_TRUE(eventually([&] { return member(path, "a") == 3; }));
  });
  ::chmod(dir.path().c_str(), 0700);
  // The new text is shorter than the old, so a file that was not cut to its new length would keep
  // a tail and fail to parse.
  EXPECT_EQ(readJson(path), json::parse(R"({"a":3})"));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.json"});
  const std::string warning = "The folder of '" + path +
                              "' refuses new files: the file is rewritten in place, which a crash during the "
                              "write can leave incomplete";
  // At least two writes went in place, one before the 3 was set and one that carried it, yet the
  // warning appears once.
  EXPECT_EQ(sink.count(zolva::log::WARNING, warning), 1);
}

TEST(PropsSaver, WritesAChangeOnceAndKeepsTheFilesPermissions) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, "{}");
  ::chmod(path.c_str(), 0600);
  auto props = properties::createReadWriteFrom(path, true);
  WriteCounter counter(*props);

  // The levels a and b do not exist yet and are created on the way to c.
  props->set<int>("a/b/c", 1);
  ASSERT_TRUE(eventually([&] { return counter.writes == 1; }));
  EXPECT_EQ(readText(path), "{\n  \"a\": {\n    \"b\": {\n      \"c\": 1\n    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same value again, or an equal number of another kind, is no change.
  props->set<int>("a/b/c", 1);
  props->set<double>("a/b/c", 1.0);
  // Gives an unwanted write time to happen; checking at once would pass even if one were still on
  // its way.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.writes, 1);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.json"});
}

TEST(PropsSaver, WritesThroughALinkAndKeepsTheLink) {
  TempDir dir;
  writeText(dir.file("real.json"), R"({"v":1})");
  fs::create_symlink(dir.file("real.json"), dir.file("link.json"));
  {
    auto props = properties::createReadWriteFrom(dir.file("link.json"), true);
    props->set<int>("v", 2);
  }
  // A rename onto the link's own path would put a regular file in its place, so the writer has to
  // replace the file the link leads to.
  EXPECT_TRUE(fs::is_symlink(dir.file("link.json")));
  EXPECT_EQ(readJson(dir.file("real.json")), json({{"v", 2}}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link.json", "real.json"}));
}

TEST(PropsSaver, CoalescesABurstAndTheFileAlwaysParses) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, R"({"counter":-1})");
  auto props = properties::createReadWriteFrom(path, true);
  WriteCounter counter(*props);

  // Atomic, since the reader thread counts while the test thread goes on. Declared before the
  // reader, which uses them until it is joined.
  std::atomic<int> reads{0}, unparsable{0};
  LoopThread reader([&] {
    // One read that does not parse is enough to show that a half-written file was visible under
    // the final name.
    if (readJson(path).is_discarded()) ++unparsable;
    ++reads;
  });

  for (int i = 0; i < 1000; ++i) props->set<int>("counter", i);
  ASSERT_TRUE(eventually([&] { return member(path, "counter") == 999; }));
  // The callbacks run after the write is in place, so on a slow machine a little later.
  ASSERT_TRUE(eventually([&] { return counter.writes >= 1; }));
  std::this_thread::sleep_for(60ms);  // any write still to come from the burst is counted too
  // Every set changes the value, so without coalescing there could be up to 1000 writes.
  const int burstWrites = counter.writes;
  EXPECT_LE(burstWrites, 10) << "1000 quick sets should be written together";

  // Slower changes of varying size, so that writes and reads overlap many times.
  for (int i = 0; i < 150; ++i) {
    // The factor makes the length jump up and down: i = 1 gives 7919, i = 12 gives 95028, i = 13
    // gives 2947. A mix of old and new text would then hardly parse.
    props->set<std::string>("blob", std::string(static_cast<std::size_t>((i * 7919) % 100000), 'x'));
    std::this_thread::sleep_for(1ms);
  }
  // The last round has i = 149: 149 * 7919 = 1179931, which leaves 79931 characters.
  ASSERT_TRUE(eventually([&] { return member(path, "blob") == std::string((149 * 7919) % 100000, 'x'); }));
  // Stopped before the counts are checked, so that they are final; the check that reads took place
  // gives the zero of unparsable ones its meaning.
  reader.stop();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(unparsable, 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.json"});
}

TEST(PropsSaver, StoresInOneFolderDoNotMeet) {
  TempDir dir;
  constexpr int kStores = 4;
  std::vector<std::thread> writers;
  for (int s = 0; s < kStores; ++s) {
    writers.emplace_back([&dir, s] {
      const std::string path = dir.file("store" + std::to_string(s) + ".json");
      // Each store is created and destroyed on its own thread, so its last changes are saved by
      // the time join returns.
      auto props = properties::createReadWriteFrom(path, false);
      for (int i = 0; i < 200; ++i) {
        props->set<int>("owner", s);
        props->set<int>("i", i);
        // Length and letter tell the stores apart: store 2 writes 3000 times 'c'. Content that
        // ended up in another store's file would show in the comparison.
        props->set<std::string>("fill", std::string(static_cast<std::size_t>(1000 * (s + 1)), 'a' + s));
        if (i % 20 == 0) std::this_thread::sleep_for(5ms);
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int s = 0; s < kStores; ++s) {
    const json doc = readJson(dir.file("store" + std::to_string(s) + ".json"));
    EXPECT_EQ(doc, json({{"owner", s}, {"i", 199}, {"fill", std::string(1000 * (s + 1), 'a' + s)}}));
  }
  // One file for each store means that no temporary file was left behind either.
  EXPECT_EQ(dir.entries().size(), static_cast<std::size_t>(kStores));
}

TEST(PropsSaver, WritesAtStopOnlyWhenChangesArePending) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::function<void(Props&)> use;
    const char* expected;  // nullptr: no file
  };
  const std::vector<Case> cases = {
      {"missing file, no change", nullptr, [](Props&) {}, nullptr},
      {"unparsable file", "{\"keep\": tr", [](Props& p) { p.get<int>("keep", 0); }, "{\"keep\": tr"},
      {"untouched file keeps its bytes", "{\"a\":1}", [](Props& p) { p.set<int>("a", 1); }, "{\"a\":1}"},
      {"change right before stop", "{\"a\":1}", [](Props& p) { p.set<int>("a", 2); }, "{\n  \"a\": 2\n}\n"},
      {"missing file, one change", nullptr, [](Props& p) { p.set<bool>("b", true); }, "{\n  \"b\": true\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("stop.json");
    fs::remove(path);
    if (c.content) writeText(path, c.content);
    // The returned pointer is a temporary: the store ends with this statement, and any pending
    // change is in the file before the checks.
    c.use(*properties::createReadWriteFrom(path, false));
    if (c.expected) {
      EXPECT_EQ(readText(path), c.expected);
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST(PropsSaver, FailedWriteKeepsTheOldFileAndLogsAnError) {
  TempDir dir;
  LogCapture sink;
  const std::string path = dir.file("p.json");
  writeText(path, R"({"small":true})");
  auto props = properties::createReadWriteFrom(path, true);
  WriteCounter counter(*props);

  // Let writes beyond 4 KiB fail, as on a full disk.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Ignored, the write fails with an error that
  // the store can report.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  props->set<std::string>("big", std::string(20000, 'b'));
  const std::string expectedError = "Could not write '" + path + "': File too large";
  // The answer is kept and checked later, because a failed assertion here would leave the limit
  // and the signal handler changed for the tests that follow.
  const bool logged = eventually([&] { return sink.has(zolva::log::ERROR, expectedError, "operator()"); });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(logged);
  EXPECT_EQ(readText(path), R"({"small":true})");
  // Callbacks follow successful writes only, so a failed one leaves the count at zero.
  EXPECT_EQ(counter.writes, 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"p.json"});

  // The next change writes everything.
  props->set<int>("after", 1);
  ASSERT_TRUE(eventually([&] { return counter.writes == 1; }));
  // The failed save did not drop the value: it stayed in memory and reaches the file together with
  // the later change.
  EXPECT_EQ(member(path, "big"), std::string(20000, 'b'));
}

TEST(PropsSaver, TextThatIsNotUtf8DoesNotStopLaterWrites) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, "{}");
  auto props = properties::createReadWriteFrom(path, true);
  WriteCounter counter(*props);

  // The bytes ff and fe cannot occur in UTF-8. Each is replaced in the file by U+FFFD, the bytes
  // ef bf bd, so two of these follow the name.
  props->set<std::string>("name", "Kitchen \xff\xfe");
  ASSERT_TRUE(eventually([&] { return counter.writes == 1; }));
  props->set<int>("later", 1);
  // The second write shows that the saver still works after the text it could not store as given.
  ASSERT_TRUE(eventually([&] { return counter.writes == 2; }));
  EXPECT_EQ(readJson(path), json({{"name", "Kitchen \xef\xbf\xbd\xef\xbf\xbd"}, {"later", 1}}));

  std::ostringstream dump;
  props->dumpToStream(dump);
  EXPECT_NE(dump.str().find("Kitchen \xef\xbf\xbd"), std::string::npos);
}

TEST(PropsSaver, WritesChangesMadeThroughSubDocuments) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, R"({"restApi":{"port":0}})");
  auto props = properties::createReadWriteFrom(path, true);
  auto rest = props->get_prop("restApi", false);
  rest->set<int>("port", 8080);
  // Both handles are released, so the store ends and saves the change made through the
  // sub-document before the file is read.
  rest.reset();
  props.reset();
  EXPECT_EQ(readJson(path), json::parse(R"({"restApi":{"port":8080}})"));
}

TEST(PropsReadOnly, RefusesChangesAndNeverWrites) {
  TempDir dir;
  const std::string path = dir.file("ro.json");
  // Compact on purpose: the writer indents its output, so any save would alter these bytes even if
  // the values stayed the same.
  const std::string content = R"({"a":{"b":1},"c":2})";
  writeText(path, content);
  {
    auto props = properties::createReadOnlyFrom(path, true);
    std::atomic<int> calls{0};
    auto token = props->registerChangeCallback([&] { ++calls; });
    props->set<int>("a/b", 1);  // equal: allowed
    EXPECT_EQ(errorText([&] { props->set<int>("a/b", 5); }), "Setting 'a/b' prohibited");
    // A name that does not exist fails in the lookup, with a different error from the refusal to
    // change an existing value.
    EXPECT_EQ(errorText([&] { props->set<int>("a/x", 5); }), "element not found");
    auto sub = props->get_prop("a", false);
    // The sub-document refuses too and names the setting relative to itself, b and not a/b.
    EXPECT_EQ(errorText([&] { sub->set<int>("b", 5); }), "Setting 'b' prohibited");
    EXPECT_EQ(props->get<json>(""), json::parse(content));

    EXPECT_TRUE(props->remove("c"));  // in memory only
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(readText(path), content);
}

TEST(PropsRefresh, RereadsTheFileAndReportsChanges) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, R"({"v":1})");
  auto lenient = properties::createReadOnlyFrom(path, false);
  auto strict = properties::createReadOnlyFrom(path, true);

  // The result tells whether the reread changed anything; the file still holds what was loaded.
  EXPECT_FALSE(lenient->refreshFromStorage());
  writeText(path, R"({"v":2})");
  EXPECT_TRUE(lenient->refreshFromStorage());
  EXPECT_EQ(lenient->get<int>("v"), 2);
  EXPECT_FALSE(lenient->get_prop("", true));
  // A store made from text has no file to read again, so nothing can change.
  EXPECT_FALSE(properties::createFromString("{}")->refreshFromStorage());

  fs::remove(path);
  // When the file is gone, the store opened without the demand for one keeps its last values and
  // reports no change, while the strict one throws.
  EXPECT_FALSE(lenient->refreshFromStorage());
  EXPECT_EQ(lenient->get<int>("v"), 2);
  EXPECT_EQ(errorText([&] { strict->refreshFromStorage(); }), "property file not found: " + path);

  writeText(path, "not json");
  EXPECT_TRUE(lenient->refreshFromStorage());
  EXPECT_FALSE(lenient->refreshFromStorage());  // still the same broken file
  EXPECT_THROW(strict->refreshFromStorage(), json::parse_error);
}

TEST(PropsRefresh, DropsChangesNotYetWritten) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  writeText(path, R"({"v":1,"sub":{"w":1}})");
  auto props = properties::createReadWriteFrom(path, true);
  auto sub = props->get_prop("sub", false);
  EXPECT_FALSE(sub->refreshFromStorage());

  // Change and refresh from a callback: the saver cannot write in between.
  Props* raw = props.get();
  // Set last in the callback and polled by the test thread, so the two plain variables below are
  // complete once it reads true.
  std::atomic<bool> done{false};
  bool refreshed = false;
  int valueAfter = 0;
  WriteCounter counter(*props);
  auto token = props->registerChangeCallback([&] {
    // The counted write must stay the only one: without this check a further write would run the
    // callback again and change the value anew.
    if (done) return;
    raw->set<int>("v", 5);
    refreshed = raw->refreshFromStorage();
    valueAfter = raw->get<int>("v");
    done = true;
  });
  // This change causes the first write, and its callbacks start the rest: v becomes 5 in memory,
  // the refresh reads the file with v = 1 and w = 2, and the 5 is gone.
  sub->set<int>("w", 2);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(refreshed);
  EXPECT_EQ(valueAfter, 1);
  // A second write would mean that the dropped change was still pending.
  EXPECT_EQ(counter.writes, 1);
  EXPECT_EQ(readJson(path), json::parse(R"({"v":1,"sub":{"w":2}})"));
}

TEST(PropsCallbacks, RunInRegistrationOrderOnTheSaverThreadAfterEachWrite) {
  TempDir dir;
  auto props = properties::createReadWriteFrom(dir.file("p.json"), false);
  Props* raw = props.get();
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  auto record = [&](const std::string& name) {
    return [&, name] {
      std::lock_guard<std::mutex> guard(mutex);
      seen.push_back(name + "=" + std::to_string(raw->get<int>("v", -1)));  // the store is usable here
      threads.push_back(std::this_thread::get_id());
    };
  };
  auto first = props->registerChangeCallback(record("first"));
  auto dropped = props->registerChangeCallback(record("dropped"));
  auto second = props->registerChangeCallback(record("second"));
  // Withdrawn before the first change, so it never appears, and the third registration still runs
  // after the second.
  dropped.reset();
  auto third = props->registerChangeCallback(record("third"));

  props->set<int>("v", 1);
  // Waiting for all three entries keeps the two changes in separate writes. Set back to back they
  // could be saved together, and six entries would never arrive.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size() == 3;
  }));
  props->set<int>("v", 2);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(mutex);
    return seen.size() == 6;
  }));
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(seen, (std::vector<std::string>{"first=1", "second=1", "third=1", "first=2", "second=2", "third=2"}));
  // All callbacks share one thread, and it is not the one that changes the store.
  for (const auto& id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
}

TEST(PropsCallbacks, NeverRunAfterTheTokenIsDestroyedOnAnotherThread) {
  TempDir dir;
  auto props = properties::createReadWriteFrom(dir.file("p.json"), false);
  WriteCounter counter(*props);
  int i = 0;
  // Declared after the store, the counter and i, so it is stopped and joined before any of them
  // goes away.
  LoopThread writer([&] {
    props->set<int>("v", ++i);
    std::this_thread::sleep_for(100us);
  });

  struct Round {
    std::atomic<int> calls{0};
    std::atomic<bool> withdrawn{false};
    std::atomic<int> late{0};
  };
  for (int round = 0; round < 20; ++round) {
    // Shared with the callback, so the counters stay valid even for a call that comes after this
    // round has ended.
    auto state = std::make_shared<Round>();
    auto token = props->registerChangeCallback([state] {
      ++state->calls;
      std::this_thread::sleep_for(200us);  // widen the window in which the token goes away
      // The flag is raised only after the token's destruction has returned, so a call that sees it
      // here was still running, or had started, when it should have been over.
      if (state->withdrawn) ++state->late;
    });
    ASSERT_TRUE(eventually([&] { return state->calls > 0; }));
    token.reset();
    state->withdrawn = true;
    const int writes = counter.writes;
    // One write may already have been under way when the token went; waiting for two lets at least
    // one later write go by in which a surviving registration would be called.
    ASSERT_TRUE(eventually([&] { return counter.writes >= writes + 2; }));
    EXPECT_EQ(state->late, 0) << "round " << round;
  }
}

TEST(PropsCallbacks, MayWithdrawRegistrationsWhileTheyRun) {
  TempDir dir;
  auto props = properties::createReadWriteFrom(dir.file("p.json"), false);
  std::mutex mutex;
  std::vector<int> order;
  auto push = [&](int n) {
    std::lock_guard<std::mutex> guard(mutex);
    order.push_back(n);
  };
  auto count = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return order.size();
  };
  std::unique_ptr<CallbackToken> t1, t2, t3;
  t1 = props->registerChangeCallback([&] {
    push(1);
    // Destroying a token from another thread has to wait for a running callback. Here the callback
    // destroys its own, where such a wait would never end.
    t1.reset();  // itself
    t3.reset();  // one that has not run yet in this round
  });
  t2 = props->registerChangeCallback([&] { push(2); });
  t3 = props->registerChangeCallback([&] { push(3); });

  // The first write runs 1, which withdraws itself and 3, and then 2. The second runs 2 and the
  // new 4, so the order is 1, 2, 2, 4.
  props->set<int>("v", 1);
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  auto t4 = props->registerChangeCallback([&] { push(4); });
  props->set<int>("v", 2);
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2, 4}));
}

TEST(PropsCallbacks, MayReleaseTheLastReferenceToTheirStore) {
  TempDir dir;
  const std::string path = dir.file("p.json");
  // Held by pointer, so the callback shares ownership of the token's holder and can empty it after
  // the block below has released the store.
  auto holder = std::make_shared<std::unique_ptr<CallbackToken>>();
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    auto props = properties::createReadWriteFrom(path, false);
    *holder = props->registerChangeCallback([holder, released] {
      // This ends the store on the very thread that runs its callbacks, which cannot wait for
      // itself to finish.
      holder->reset();  // the token holds the store's last reference
      *released = true;
    });
    props->set<int>("v", 1);
  }
  // The flag follows the reset, so it also shows that destroying the store from inside the
  // callback returned.
  ASSERT_TRUE(eventually([&] { return released->load(); }));
  EXPECT_EQ(readJson(path), json({{"v", 1}}));
}

TEST(PropsCallbacks, AThrowingCallbackIsLoggedAndWritingGoesOn) {
  TempDir dir;
  LogCapture sink;
  const std::string path = dir.file("p.json");
  auto props = properties::createReadWriteFrom(path, false);
  std::atomic<int> calls{0};
  auto token = props->registerChangeCallback([&] {
    ++calls;
    throw std::runtime_error("callback failed");
  });
  props->set<int>("v", 1);
  // Waiting for the log entry keeps the two changes in separate writes, so that two calls can be
  // expected.
  ASSERT_TRUE(eventually([&] { return sink.has(zolva::log::ERROR, "callback failed", "operator()"); }));
  props->set<int>("v", 2);
  // The second call shows that neither the saver nor the registration was lost to the exception.
  ASSERT_TRUE(eventually([&] { return calls == 2; }));
  EXPECT_EQ(readJson(path), json({{"v", 2}}));
}

TEST(PropsCallbacks, NeverRunForStoresWithoutASaver) {
  TempDir dir;
  writeText(dir.file("ro.json"), "{}");
  for (auto props : {properties::createFromString("{}"), properties::createReadOnlyFrom(dir.file("ro.json"), true)}) {
    std::atomic<int> calls{0};
    auto token = props->registerChangeCallback([&] { ++calls; });
    // Changes the document in memory, which is all these stores do: without a write there is
    // nothing for a callback to follow.
    props->updateFrom("a=1");
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(calls, 0);
  }
  // Nor those registered on a sub-document: the top store runs its own.
  auto props = properties::createReadWriteFrom(dir.file("rw.json"), false);
  props->set<json>("sub", json::object());
  auto sub = props->get_prop("sub", false);
  std::atomic<int> subCalls{0};
  auto subToken = sub->registerChangeCallback([&] { ++subCalls; });
  // Registered on the top store, this proves that the change made through the sub-document was
  // written, without which a count of zero would say nothing.
  WriteCounter counter(*props);
  sub->set<int>("x", 1);
  ASSERT_TRUE(eventually([&] { return counter.writes >= 1; }));
  EXPECT_EQ(subCalls, 0);
}

}  // namespace
