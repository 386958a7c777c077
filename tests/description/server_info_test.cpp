/*
 * Checks the description that ServerInfo builds from a JSON document: the values and defaults its
 * accessors give, the errors it throws, and the files and folders it makes. The fixture class
 * loads one device document; props() changes a copy of it and wraps that in a store, which the
 * ServerInfo constructor reads. Tests then look at single accessors or at one whole view from
 * state(), and refreshFromProperties() reads the store again. Tests about the shared folder in
 * /tmp run in forked children with a private mount namespace and report through exit codes.
 */
#include "description/ServerInfo.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "core/Properties.h"
#include "support/TestSupport.h"
#include "log/log.h"

namespace fs = std::filesystem;
namespace zl = zolva::log;
namespace ep = zio::endpoint;
using nlohmann::json;

namespace {

using testsupport::LogCapture;
using testsupport::readText;

// Every test gets its own filter folder (MARWEN_FILTERS_DIR) under a fresh temporary folder.
class ServerInfoTest : public ::testing::Test {
 protected:
  // Must run before any ServerInfo is built, since building one with default paths creates the
  // filter folder that the variable names. The folder itself is not made here, so tests can check
  // that it appears.
  void SetUp() override {
    if (const char* old = std::getenv("MARWEN_FILTERS_DIR")) savedFiltersDir = old;
    ::setenv("MARWEN_FILTERS_DIR", (dir / "filters").c_str(), 1);
    // Checked before use, because a path cannot be built from a null pointer. A failed ASSERT in
    // SetUp skips the test body, but TearDown still runs and restores the environment.
    const char* source = std::getenv("ZHP_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "ZHP_SOURCE_DIR is not set";
    fixture = json::parse(readText(fs::path(source) / "tests/description/data/server_info_device.json"));
  }
  void TearDown() override {
    // The environment belongs to the whole process, so without this a later test would inherit a
    // path into a deleted folder.
    if (savedFiltersDir) {
      ::setenv("MARWEN_FILTERS_DIR", savedFiltersDir->c_str(), 1);
    } else {
      ::unsetenv("MARWEN_FILTERS_DIR");
    }
  }

  // The fixture with a change applied, as an in-memory store.
  std::shared_ptr<properties::Props> props(const std::function<void(json&)>& change = {}) {
    // Works on a copy, so one test can build several stores with different changes and each starts
    // from the same document.
    json doc = fixture;
    if (change) change(doc);
    return properties::createFromString(doc.dump());
  }

  // Covers the constructor alone: the text is that of an error thrown while the document is first
  // read, not by a later accessor.
  std::string errorOf(const std::function<void(json&)>& change) {
    return testsupport::errorText([&] { ServerInfo info(props(change)); });
  }

  // The smallest document ServerInfo accepts: every required member, nothing optional.
  static json minimal() {
    // The streaming rate is the one value given, and the remaining members are empty objects or
    // lists. Tests that use this see defaults and nothing inherited from the fixture.
    return json::parse(R"({
      "deviceInfo": {}, "streamingInfo": {"samplerate": 48000}, "inputInfo": [], "speakerInfo": [], "micInfo": [],
      "topology": {"fiirInfo": [], "drfirInfo": [], "iirInfo": [], "delayGainInfo": [], "mrfirInfo": [],
                   "resampleInfo": [], "sections": []}})");
  }

  // Must stay above dir: members are initialized in the order of declaration, and dir takes its
  // value from temp.
  testsupport::TempDir temp{"serverinfo"};
  const fs::path dir = temp.path();
  json fixture;
  // No value means the variable was not set, which TearDown answers with unsetenv; a variable set
  // to an empty string is restored as such.
  std::optional<std::string> savedFiltersDir;
};

// Keeps the order of the list, so a comparison with {0, 1, 2} checks the sorting as well as the
// set of variants.
template <typename Info>
std::vector<int> variantsOf(const std::vector<Info>& list) {
  std::vector<int> v;
  for (const auto& i : list) v.push_back(i.variant());
  return v;
}

}  // namespace

TEST_F(ServerInfoTest, FixtureAnswersEveryAccessor) {
  ServerInfo info(props());

  // Goes through state() and not getDeviceInfo(), which would derive the missing identifier and
  // spoil the check for an empty one below.
  const ep::DeviceInfo device = info.state()->deviceInfo;
  EXPECT_EQ(device.manufacturer(), "Zolva");
  EXPECT_EQ(device.name(), "Living Room");
  EXPECT_EQ(device.model_name(), "Harth Processor");
  EXPECT_EQ(device.unique_device_identifier(), "");  // derived on the first getDeviceInfo
  EXPECT_EQ(device.num_speakers(), 8);
  EXPECT_EQ(device.num_mics(), 1);
  EXPECT_EQ(device.num_filter_slots(), 4);
  // Five main speakers, one subwoofer and two Atmos speakers, which add up to the eight counted
  // above.
  EXPECT_EQ(device.system_name(), "5.1.2");
  EXPECT_EQ(info.getNumberOfSlots(), 4);

  const ep::StreamingInfo streaming = info.getStreamingInfo();
  EXPECT_EQ(streaming.samplerate(), 48000.0f);
  EXPECT_EQ(streaming.buffer_size(), 512);
  EXPECT_TRUE(streaming.supports_playback());
  EXPECT_TRUE(streaming.supports_recording());
  EXPECT_EQ(streaming.capture_stream().num_of_channels(), 1);
  EXPECT_EQ(streaming.playback_stream().num_of_channels(), 8);
  ASSERT_EQ(streaming.compression_size(), 1);
  EXPECT_EQ(streaming.compression(0), ep::NO_COMPRESSION);

  const auto inputs = info.getInputInfos();
  ASSERT_EQ(inputs.size(), 8u);
  for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i].channel_index(), static_cast<int>(i));
  EXPECT_EQ(inputs[0].name(), "Left");
  EXPECT_EQ(inputs[3].type(), ep::CHANNEL_TYPE_LFE);
  EXPECT_EQ(inputs[4].type(), ep::CHANNEL_TYPE_DEFAULT);

  const auto speakers = info.getSpeakerInfos();
  ASSERT_EQ(speakers.size(), 8u);
  EXPECT_EQ(speakers[0].type(), ep::FULLRANGE_SPEAKER);
  EXPECT_EQ(speakers[1].type(), 1);  // LARGE_SPEAKER is the same number
  EXPECT_EQ(speakers[2].type(), 1);  // given as a number
  EXPECT_EQ(speakers[3].type(), ep::SUBWOOFER_SPEAKER);
  EXPECT_EQ(speakers[5].type(), ep::SMALL_SPEAKER);
  EXPECT_EQ(speakers[7].type(), ep::DOLBY_ATMOS_SPEAKER);
  EXPECT_EQ(speakers[0].group_id(), 1);
  EXPECT_EQ(speakers[0].pos_x(), -1.5f);
  EXPECT_EQ(speakers[0].cutofflow(), 40.0f);
  EXPECT_EQ(speakers[3].cutoffhigh(), 120.0f);
  EXPECT_EQ(speakers[6].rot_x(), -45.0f);
  EXPECT_EQ(speakers[0].key_values().at("brand"), "Acme");
  // Presence is checked on its own, because reading an absent protobuf submessage gives a default
  // instance and no error.
  EXPECT_TRUE(speakers[7].has_associated_input());
  EXPECT_EQ(speakers[7].associated_input().i(), 7);

  const auto mics = info.getMicInfos();
  ASSERT_EQ(mics.size(), 1u);
  ASSERT_EQ(mics[0].mic_calibration_size(), 3);
  EXPECT_EQ(mics[0].mic_calibration(2).gain(), 2.25f);

  EXPECT_EQ(info.getSubsampling(), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(info.getSubSamplingFactors(), (std::vector<int>{1, 2, 4}));

  const auto fiir = info.getFiirInfos();
  // Lists come out ordered by variant whatever their order in the document, so the indexes below
  // are variant numbers too.
  EXPECT_EQ(variantsOf(fiir), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fiir[0].samplerate(), 32000.0f);
  EXPECT_EQ(fiir[2].samplerate(), 48000.0f);
  EXPECT_EQ(fiir[1].num_biquads(), 30);

  const auto drfir = info.getDrfirInfos();
  EXPECT_EQ(variantsOf(drfir), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(drfir[2].delay_hi_max(), 4410);
  EXPECT_TRUE(drfir[2].allow_individual_delays());
  EXPECT_EQ(drfir[3].num_fir_taps_hi(), 0);

  const auto iir = info.getIirInfos();
  EXPECT_EQ(variantsOf(iir), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(iir[0].num_biquads(), 6);  // written in lowerCamelCase
  EXPECT_EQ(iir[1].samplerate(), 44100.0f);

  // An empty delay-and-gain list gets the built-in variants.
  const auto delayGain = info.getDelayGainInfos();
  EXPECT_EQ(variantsOf(delayGain), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(delayGain[1].max_delay(), 256);

  const auto mrfir = info.getMrfirInfos();
  EXPECT_EQ(variantsOf(mrfir), (std::vector<int>{0, 1}));
  ASSERT_EQ(mrfir[0].layers_size(), 4);
  EXPECT_EQ(mrfir[0].layers(0).max_bulk_delay(), 1104);
  EXPECT_EQ(mrfir[0].layers(0).resample_info_variant(), -1);
  EXPECT_EQ(mrfir[1].layers(0).num_fir_taps(), 0);

  const auto resample = info.getResampleInfos();
  ASSERT_EQ(resample.size(), 1u);
  EXPECT_EQ(resample[0].type(), ep::RESAMPLE_TYPE_IIR);
  ASSERT_EQ(resample[0].stages_size(), 1);
  EXPECT_EQ(resample[0].stages(0).factor(), 4);
  // The bound is one member of a oneof. Asking which member is set tells a real num_sos from the
  // default that an unset one would return.
  EXPECT_EQ(resample[0].stages(0).max_coeffs_case(), ep::ResampleStageInfo::kNumSos);
  EXPECT_EQ(resample[0].stages(0).num_sos(), 3);

  const auto sections = info.getSections();
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name(), "Room correction");
  EXPECT_EQ(sections[0].disposition(), ep::SECTION_DISPOSITION_HARTH);
  EXPECT_EQ(sections[0].max_cells_for_variant().at(1), 64);
  EXPECT_EQ(sections[1].max_num_biquads(), 6);
  ASSERT_EQ(sections[1].subsection_infos_size(), 1);
  EXPECT_EQ(sections[1].subsection_infos(0).max_cells_for_variant().at(2), 1);
  EXPECT_EQ(sections[2].disposition(), ep::SECTION_DISPOSITION_INPUT_GAIN_DELAY);
  // Reading a document leaves this map empty; entries get in through modify(), as the refresh test
  // further down does.
  EXPECT_TRUE(info.getSectionFilterTypes().empty());

  // ASSERT and not EXPECT, since the next lines dereference the result, which is empty when the
  // document has no such range.
  ASSERT_TRUE(info.getSpeakerGainInfo());
  EXPECT_EQ(info.getSpeakerGainInfo()->min_value(), -50.0);
  EXPECT_EQ(info.getSpeakerGainInfo()->units(), "dB");
  ASSERT_TRUE(info.getStimuliGainInfo());
  EXPECT_EQ(info.getStimuliGainInfo()->step_size(), 0.1);
  EXPECT_FALSE(info.getMicGainInfo());

  EXPECT_EQ(info.getUrlFromBackend("filter_control"), "inproc://filter_control");
  EXPECT_EQ(info.getUrlFromBackend("notification"), "inproc://notification");
  EXPECT_EQ(info.getUrlFromBackend("stimuli"), "inproc://stimuli");
  EXPECT_EQ(info.getUrlFromBackend("capture"), "");  // present and empty: no capture backend
  EXPECT_EQ(info.getPlaybackUrl(), "inproc://playback-1");
  EXPECT_EQ(info.getStatePublisherUrl(), "inproc://state");

  // The temporary folder differs from run to run, so the checked-in fixture cannot name it: both
  // paths come from MARWEN_FILTERS_DIR.
  EXPECT_EQ(info.getFilterStorePath(), (dir / "filters").string());
  EXPECT_EQ(info.getFilterStateFilePath(), (dir / "filters" / "state.json").string());
  EXPECT_EQ(info.getStartupMasterGainDb(), -6.5f);

  const auto sweeps = info.getLogSweepInfos();
  ASSERT_EQ(sweeps.size(), 2u);
  // Half the streaming rate of 48000, the highest frequency that rate can carry.
  EXPECT_EQ(sweeps[0].end_freq(), 24000.0f);
  const auto pink = info.getPinkNoiseInfos();
  ASSERT_EQ(pink.size(), 1u);
  EXPECT_EQ(pink[0].samplerate(), 48000.0f);
}

TEST_F(ServerInfoTest, FillsDefaultsForOptionalMembers) {
  const json doc = minimal();
  ServerInfo info(properties::createFromString(doc.dump()));

  EXPECT_TRUE(info.getSubsampling().empty());
  EXPECT_TRUE(info.getSubSamplingFactors().empty());
  EXPECT_FALSE(info.getSpeakerGainInfo());
  EXPECT_FALSE(info.getStimuliGainInfo());
  EXPECT_FALSE(info.getMicGainInfo());
  EXPECT_EQ(info.getStartupMasterGainDb(), -12.5f);
  // No speakers at all still gives a name with two parts; a third part appears only when there are
  // Atmos speakers.
  EXPECT_EQ(info.state()->deviceInfo.system_name(), "0.0");
  EXPECT_TRUE(info.getFiirInfos().empty());
  EXPECT_TRUE(info.getDrfirInfos().empty());
  EXPECT_TRUE(info.getMrfirInfos().empty());
  EXPECT_TRUE(info.getResampleInfos().empty());

  // Built-in IIR and delay-and-gain variants for empty lists.
  const auto iir = info.getIirInfos();
  ASSERT_EQ(iir.size(), 3u);
  for (int v = 0; v < 3; ++v) {
    EXPECT_EQ(iir[v].variant(), v);
    EXPECT_EQ(iir[v].samplerate(), 48000.0f);
    // The built-in variants 0, 1 and 2 have 2, 3 and 4 biquads.
    EXPECT_EQ(iir[v].num_biquads(), 2 + v);
  }
  const auto dg = info.getDelayGainInfos();
  ASSERT_EQ(dg.size(), 3u);
  // Both tables are indexed by variant: variant 0 has no delay and unit gain, and the other two
  // differ in their delay alone.
  const int delays[] = {0, 256, 512};
  const float gains[] = {1.0f, 10.0f, 10.0f};
  for (int v = 0; v < 3; ++v) {
    EXPECT_EQ(dg[v].variant(), v);
    EXPECT_EQ(dg[v].samplerate(), 48000.0f);
    EXPECT_EQ(dg[v].max_delay(), delays[v]);
    EXPECT_EQ(dg[v].max_gain(), gains[v]);
  }

  // The filter store and its state file default to the filter folder and are created.
  EXPECT_EQ(info.getFilterStorePath(), (dir / "filters").string());
  EXPECT_TRUE(fs::is_directory(dir / "filters"));
  // The new state file holds an empty JSON object and not zero bytes, so it parses as JSON from
  // the start.
  EXPECT_EQ(readText(dir / "filters" / "state.json"), "{}");
}

// A user namespace in which this process keeps its own ids: it may mount there without root.
bool enterOwnUserNamespace() {
  // Both ids must be read before unshare: in the new namespace they show up as the overflow id
  // until the maps below are written.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // With both flags in one call the kernel makes the user namespace first, so the new mount
  // namespace belongs to it and the process may mount there.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // The kernel accepts or rejects these files at the moment of the write. The flush forces that
  // write here, so a rejection shows in the stream's state and not unseen in its destructor.
  const auto put = [](const char* file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  };
  // The order matters: without privileges the kernel refuses gid_map until setgroups is denied.
  // Each map line covers a single id mapped to itself, for example "1000 1000 1" for user 1000;
  // other ids have no mapping in here.
  return put("/proc/self/setgroups", "deny") &&
         put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// Runs check in a child whose /tmp is a private, empty tmpfs, so that no other user's or test's
// shared folder can be in the way; `prepare` lays out that /tmp first. The child's exit code, or
// 77 where this process may not make a private mount namespace.
int inPrivateTmp(const std::function<bool()>& prepare, const std::function<int()>& check) {
  // A process's mount namespace cannot simply be swapped back for the tests that follow, so the
  // change is made in a child and ends with it.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    // A privileged process gets the mount namespace directly; the user namespace is the fallback
    // for an ordinary user, where the system allows it.
    const bool ns = ::unshare(CLONE_NEWNS) == 0 || enterOwnUserNamespace();
    // The private flag has to be set before the tmpfs goes on. With shared propagation, a common
    // system default, the new mount could otherwise reach the parent's /tmp too.
    if (!ns || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    // 3 marks a failed setup, so it is not mistaken for a verdict of check(). _exit is used
    // throughout because the child holds a copy of the test runner, whose exit handlers and
    // buffered output belong to the parent.
    if (!prepare()) ::_exit(3);
    int code = 0;
    // An exception must not unwind into the copied test runner, which would go on to run further
    // tests in the child. It becomes code 1. A failed EXPECT in the child would not reach the
    // parent either, so check() returns codes.
    try {
      code = check();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  // -1 stands for a child that could not be waited for or was ended by a signal; no exit code can
  // collide with it, as those run from 0 to 255.
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(ServerInfoTest, DefaultBackendUrlsLieInTheSharedFolder) {
  // These defaults make the description secure the shared folder; when another user already
  // owns it, the description must refuse instead.
  json doc = minimal();
  // The three other backends and the playback and state URLs are left out of the document, so
  // those fall back to addresses under the prefix. An empty entry differs from an absent one.
  doc["backends"] = {{"notification", ""}};  // present but empty: no such backend
  // Serialized once, so the children below all read the same text.
  const std::string text = doc.dump();
  const std::string prefix = "ipc:///tmp/zolva/marwen/";
  // The prefix is spelled out above and not taken from the constant, so a change of the shared
  // folder has to be made here as well.
  EXPECT_EQ(ServerInfo::URL_PREFIX, prefix);

  // A fresh /tmp: the folder is made, ours.
  const int fresh = inPrivateTmp([] { return true; },
                                 [&] {
                                   ServerInfo info(properties::createFromString(text));
                                   struct stat st {};
                                   const bool urls =
                                       info.getUrlFromBackend("filter_control") == prefix + "filter_control.ipc" &&
                                       info.getUrlFromBackend("stimuli") == prefix + "stimuli.ipc" &&
                                       info.getUrlFromBackend("capture") == prefix + "capture.ipc" &&
                                       info.getUrlFromBackend("notification").empty() &&
                                       info.getPlaybackUrl() == prefix + "playback.ipc" &&
                                       info.getStatePublisherUrl() == prefix + "state.ipc";
                                   if (!urls) return 4;
                                   // lstat does not follow links, so a symbolic link in place of
                                   // the folder fails the directory check.
                                   if (::lstat("/tmp/zolva/marwen", &st) != 0 || !S_ISDIR(st.st_mode)) return 5;
                                   // The owner is compared inside the child. This also works in
                                   // the user namespace fallback, where the process's own id is
                                   // mapped to itself.
                                   return st.st_uid == ::geteuid() ? 0 : 6;
                                 });
  if (fresh == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(fresh, 0) << "1: refused, 4: other URLs, 5: no folder, 6: not ours";

  // The folder, or the one above it, held by another user: refused. Giving a folder away needs root.
  if (::geteuid() != 0) return;
  // Returns 0 for the expected refusal and 2 when the description was built. An exception of
  // another type passes through to inPrivateTmp, which turns it into 1.
  const auto refused = [&] {
    try {
      ServerInfo info(properties::createFromString(text));
    } catch (const std::runtime_error&) {
      return 0;
    }
    return 2;
  };
  // The upper folder stays with this process and the lower one is given away, so a check of the
  // upper folder alone would miss it.
  const auto foreignFolder = [] {
    return ::mkdir("/tmp/zolva", 0755) == 0 && ::mkdir("/tmp/zolva/marwen", 0700) == 0 &&
           ::chown("/tmp/zolva/marwen", 65534, 65534) == 0;
  };
  // The lower folder does not exist here. It would have to be made inside a folder whose owner
  // could rename or replace it, so the owner of the upper one matters too.
  const auto foreignParent = [] {
    return ::mkdir("/tmp/zolva", 0755) == 0 && ::chown("/tmp/zolva", 65534, 65534) == 0;
  };
  EXPECT_EQ(inPrivateTmp(foreignFolder, refused), 0) << "a shared folder of another user's was accepted";
  EXPECT_EQ(inPrivateTmp(foreignParent, refused), 0) << "a shared folder under another user's was accepted";
}

// Another user holding the shared folder stops only descriptions that use it: one that names
// every backend elsewhere and no state publisher is built. Run in a child with a private /tmp.
TEST_F(ServerInfoTest, ForeignSharedFolderStopsOnlyDescriptionsThatUseIt) {
  // The five entries leave no backend on its default address: an empty one means no such backend,
  // and an inproc address lives within the process and needs no folder.
  json elsewhere = minimal();
  elsewhere["backends"] = {{"capture", ""},
                           {"filter_control", "inproc://filter_control"},
                           {"notification", ""},
                           {"playback", ""},
                           {"stimuli", "inproc://stimuli"}};
  // Differs from the first document in the publisher alone, so a different outcome can come from
  // nothing else.
  json withState = elsewhere;
  withState["publisher"] = {{"state", ServerInfo::URL_PREFIX + "state.ipc"}};
  const std::string quiet = elsewhere.dump(), named = withState.dump();
  // Unlike inPrivateTmp, this child does not fall back to a user namespace. That one maps a single
  // id, so giving the folder to 65534 would fail there.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A private copy of the mount table, with an empty /tmp whose zolva folder is nobody's.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    if (::mkdir("/tmp/zolva", 0755) != 0 || ::chown("/tmp/zolva", 65534, 65534) != 0) ::_exit(3);
    int code = 0;
    try {
      ServerInfo info(properties::createFromString(quiet));
      // The default state URL is still reported although it lies in the foreign folder: answering
      // with it does not count as using the folder, naming it in the document does.
      if (info.getStatePublisherUrl() != ServerInfo::URL_PREFIX + "state.ipc") code = 4;
    } catch (...) {
      code = 1;
    }
    // Runs even when the first half failed. The conditional keeps the earlier code, so the parent
    // reports the first thing that went wrong.
    try {
      ServerInfo info(properties::createFromString(named));
      code = code ? code : 2;
    } catch (const std::runtime_error&) {
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here (needs root)";
  // The two known failures come first with their own messages; the last check then catches what is
  // left, such as 3 for a failed setup or 4 for a wrong URL.
  EXPECT_NE(WEXITSTATUS(status), 1) << "a description that never uses the shared folder was refused";
  EXPECT_NE(WEXITSTATUS(status), 2) << "a state publisher in another user's folder was accepted";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServerInfoTest, RefusesUnknownBackendNames) {
  ServerInfo info(props());
  // Playback and state do exist but have accessors of their own, so this lookup refuses them.
  // "Capture" shows that case counts.
  for (const char* name : {"playback", "state", "publisher", "", "Capture"}) {
    try {
      info.getUrlFromBackend(name);
      // ADD_FAILURE lets the loop go on, so one run shows every name that was wrongly accepted.
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Backend '") + name + "' not valid");
    }
  }
}

TEST_F(ServerInfoTest, ReportsMissingOrMistypedMembersExactly) {
  struct Case {
    const char* what;
    // Applied to a fresh copy of the fixture, so the cases do not build on one another.
    std::function<void(json&)> change;
    std::string error;
  };
  // A list member of the wrong JSON type is reported like a missing one. The fixture's first FIIR
  // entry has variant 2, so setting it to 1 collides with another entry. The path ending in a
  // slash has an empty file name, which is why it is refused as a state file.
  const std::vector<Case> cases{
      {"no deviceInfo", [](json& d) { d.erase("deviceInfo"); }, "Setting 'deviceInfo' not found in "},
      {"no streamingInfo", [](json& d) { d.erase("streamingInfo"); }, "Setting 'streamingInfo' not found in "},
      {"no inputInfo", [](json& d) { d.erase("inputInfo"); }, "Setting 'inputInfo' not found in "},
      {"speakerInfo an object", [](json& d) { d["speakerInfo"] = json::object(); },
       "Setting 'speakerInfo' not found in "},
      {"no micInfo", [](json& d) { d.erase("micInfo"); }, "Setting 'micInfo' not found in "},
      {"no topology", [](json& d) { d.erase("topology"); }, "Could not find 'topology'"},
      {"no iirInfo", [](json& d) { d["topology"].erase("iirInfo"); }, "Setting 'iirInfo' not found in "},
      {"no sections", [](json& d) { d["topology"].erase("sections"); }, "Setting 'sections' not found in "},
      {"resampleInfo a number", [](json& d) { d["topology"]["resampleInfo"] = 3; },
       "Setting 'resampleInfo' not found in "},
      {"duplicate FIIR", [](json& d) { d["topology"]["fiirInfo"][0]["variant"] = 1; },
       "collection has duplicate variants"},
      {"duplicate resampler",
       [](json& d) { d["topology"]["resampleInfo"].push_back(d["topology"]["resampleInfo"][0]); },
       "collection has duplicate variants"},
      {"state file without a name", [this](json& d) { d["topology"]["filterStateFilePath"] = (dir / "x/").string(); },
       "Filter state file '" + (dir / "x/").string() + "' doesn't seem to be a file."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.change), c.error) << c.what;
}

TEST_F(ServerInfoTest, NamesTheMemberThatDoesNotConvert) {
  struct Case {
    std::function<void(json&)> change;
    // Only the start of the message is fixed here: the rest comes from the JSON parser, whose
    // wording may change with the library.
    std::string prefix;
  };
  const std::vector<Case> cases{
      {[](json& d) { d["deviceInfo"]["num_filter_slots"] = "many"; }, "deviceInfo: "},
      {[](json& d) { d["deviceInfo"] = 5; }, "deviceInfo: "},
      {[](json& d) { d["streamingInfo"]["buffer_size"] = json::array(); }, "streamingInfo: "},
      {[](json& d) { d["speakerInfo"][3]["group_id"] = "one"; }, "speakerInfo: "},
      {[](json& d) { d["inputInfo"][0] = "Left"; }, "inputInfo: "},
      {[](json& d) { d["micInfo"][0]["mic_calibration"] = 1; }, "micInfo: "},
      {[](json& d) { d["topology"]["drfirInfo"][1]["delay_hi_max"] = true; }, "drfirInfo: "},
      {[](json& d) {
         // The keys of this map are integers, so "zero" fails as a key although its value is a
         // proper number.
         d["topology"]["sections"][0]["max_cells_for_variant"] = {{"zero", 1}};
       },
       "sections: "},
      {[](json& d) { d["gainLimits"]["speaker"]["min_value"] = "low"; }, "speaker: "},
      {[](json& d) { d["gainLimits"]["mic"] = "none"; }, "mic: "},
  };
  for (const auto& c : cases) {
    const std::string error = errorOf(c.change);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a
    // starts-with test.
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    EXPECT_GT(error.size(), c.prefix.size()) << "no parser message after " << c.prefix;
  }
}

TEST_F(ServerInfoTest, IgnoresUnknownMembersEverywhere) {
  // The additions cover a plain object, list elements, a nested object, an array and a gain range,
  // because each of these members is converted on its own.
  ServerInfo info(props([](json& d) {
    d["deviceInfo"]["color"] = "black";
    d["speakerInfo"][0]["impedance"] = 8;
    d["topology"]["iirInfo"][0]["comment"] = {{"nested", true}};
    d["topology"]["sections"][0]["extra"] = json::array({1, 2});
    d["gainLimits"]["speaker"]["default"] = -20;
  }));
  EXPECT_EQ(info.getSpeakerInfos()[0].name(), "Left");
  EXPECT_EQ(info.getIirInfos().size(), 3u);
  EXPECT_EQ(info.getSpeakerGainInfo()->min_value(), -50.0);
}

// What protobuf 3.21's JSON reader does, with unknown fields ignored, with a name its enum
// lacks: no failure. A singular field keeps its default and a repeated one drops the element.
// Names must match exactly: a lower-case spelling of a known name counts as unknown too.
TEST_F(ServerInfoTest, UnknownEnumNamesReadAsIfAbsent) {
  ServerInfo info(props([](json& d) {
    d["speakerInfo"][0]["type"] = "CEILING_SPEAKER";
    d["speakerInfo"][1]["type"] = "large_speaker";
    d["inputInfo"][3]["type"] = "CHANNEL_TYPE_HEIGHT";
    d["topology"]["sections"][0]["disposition"] = "SECTION_DISPOSITION_OTHER";
    // One unknown and one known name: the list comes out with a single element, not with a default
    // value in the first place.
    d["streamingInfo"]["compression"] = {"FLAC_COMPRESSION", "OPUS_COMPRESSION"};
  }));
  const auto speakers = info.getSpeakerInfos();
  EXPECT_EQ(speakers[0].type(), ep::UNKNOWN_SPEAKER);
  EXPECT_EQ(speakers[0].name(), "Left");  // the rest of the element is read
  EXPECT_EQ(speakers[1].type(), ep::UNKNOWN_SPEAKER);
  EXPECT_EQ(info.getInputInfos()[3].type(), ep::CHANNEL_TYPE_DEFAULT);
  EXPECT_EQ(info.getSections()[0].disposition(), ep::SECTION_DISPOSITION_UNDEFINED);
  const auto streaming = info.getStreamingInfo();
  ASSERT_EQ(streaming.compression_size(), 1);
  EXPECT_EQ(streaming.compression(0), ep::OPUS_COMPRESSION);
  // An unknown speaker type counts as a main speaker in the system name.
  EXPECT_EQ(info.state()->deviceInfo.system_name(), "5.1.2");
}

TEST_F(ServerInfoTest, SortsEveryVariantListAndRejectsDuplicates) {
  const std::vector<std::string> lists{"fiirInfo",      "drfirInfo", "iirInfo",
                                       "delayGainInfo", "mrfirInfo", "resampleInfo"};
  for (const auto& list : lists) {
    // Returns a change for props(). The inner lambda copies list and variants, because the
    // parameter is gone by the time the change is applied.
    auto withVariants = [&](std::vector<int> variants) {
      return [list, variants](json& d) {
        json entries = json::array();
        // The rate carries the variant number, 48002 for variant 2, so a record can still be
        // recognized after sorting.
        for (int v : variants) entries.push_back({{"variant", v}, {"samplerate", 48000 + v}});
        if (list == "resampleInfo") {
          for (auto& e : entries) e.erase("samplerate");
        }
        d["topology"][list] = entries;
      };
    };
    // Out of order on purpose: returning the document's order would give {2, 0, 1} and fail below.
    ServerInfo info(props(withVariants({2, 0, 1})));
    const auto state = info.state();
    std::vector<int> got;
    // The lists hold different message types, so the one under test is picked by name and reduced
    // to its variant numbers.
    if (list == "fiirInfo") got = variantsOf(state->fiirInfos);
    if (list == "drfirInfo") got = variantsOf(state->drfirInfos);
    if (list == "iirInfo") got = variantsOf(state->iirInfos);
    if (list == "delayGainInfo") got = variantsOf(state->delayGainInfos);
    if (list == "mrfirInfo") got = variantsOf(state->mrfirInfos);
    if (list == "resampleInfo") got = variantsOf(state->resampleInfos);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2})) << list;
    if (list == "iirInfo") {
      EXPECT_EQ(state->iirInfos[2].samplerate(), 48002.0f);  // records move with their variant
    }

    // The second set, {3, 3}, has no variants 0 to 2, so the duplicate must be found by comparing
    // entries and not by looking for gaps in the numbering.
    EXPECT_EQ(errorOf(withVariants({0, 1, 1})), "collection has duplicate variants") << list;
    EXPECT_EQ(errorOf(withVariants({3, 3})), "collection has duplicate variants") << list;
  }
  // Sections keep the document's order.
  ServerInfo info(props([](json& d) { std::swap(d["topology"]["sections"][0], d["topology"]["sections"][2]); }));
  // After the swap the section with index 2 stands first. Sorting by section_index would have put
  // index 0 back here.
  EXPECT_EQ(info.getSections()[0].section_index(), 2);
}

// The name is main speakers, a dot, subwoofers, and then a dot and the Atmos count if that is not
// zero. Two full-range, one subwoofer and two Atmos speakers give "2.1.2". Each type other than
// subwoofer and Atmos used here counts as main, so the five different ones give "5.0".
TEST_F(ServerInfoTest, CountsSpeakersIntoTheSystemName) {
  struct Case {
    std::vector<std::string> types;
    std::string systemName;
  };
  const std::vector<Case> cases{
      {{}, "0.0"},
      {{"FULLRANGE_SPEAKER", "FULLRANGE_SPEAKER"}, "2.0"},
      {{"FULLRANGE_SPEAKER", "FULLRANGE_SPEAKER", "SUBWOOFER_SPEAKER"}, "2.1"},
      {{"FULLRANGE_SPEAKER", "FULLRANGE_SPEAKER", "SUBWOOFER_SPEAKER", "DOLBY_ATMOS_SPEAKER", "DOLBY_ATMOS_SPEAKER"},
       "2.1.2"},
      {{"UNKNOWN_SPEAKER", "MIDRANGE_SPEAKER", "WOOFER_SPEAKER", "TWEETER_SPEAKER", "SMALL_SPEAKER"}, "5.0"},
      {{"SUBWOOFER_SPEAKER", "SUBWOOFER_SPEAKER"}, "0.2"},
      {{"DOLBY_ATMOS_SPEAKER"}, "0.0.1"},
  };
  for (const auto& c : cases) {
    ServerInfo info(props([&](json& d) {
      // Replaces the fixture's eight speakers, so that the listed types are the only ones counted.
      d["speakerInfo"] = json::array();
      for (const auto& t : c.types) d["speakerInfo"].push_back({{"name", t}, {"type", t}});
    }));
    EXPECT_EQ(info.state()->deviceInfo.system_name(), c.systemName);
    EXPECT_EQ(info.state()->deviceInfo.num_speakers(), static_cast<int>(c.types.size()));
  }
  // A system name in the document wins over the counted one, even though the eight speakers are
  // still there.
  ServerInfo named(props([](json& d) { d["deviceInfo"]["system_name"] = "Stereo"; }));
  EXPECT_EQ(named.state()->deviceInfo.system_name(), "Stereo");
}

TEST_F(ServerInfoTest, ComputesSweepsFromTheStreamingRate) {
  ServerInfo info(props());
  auto sweeps = info.getLogSweepInfos();
  ASSERT_EQ(sweeps.size(), 2u);
  // One row per sweep, with lengths in samples. At 48000 the first sweep is 240000 samples or 5 s
  // long with 24000 or 0.5 s of silence; the second lasts 24000 samples or 0.5 s with none.
  struct Expected {
    int variant;
    float samplerate, start, end;
    int length, silence, periods;
    double fade;
  };
  auto check = [](const ep::LogSweepInfo& s, const Expected& e) {
    EXPECT_EQ(s.variant(), e.variant);
    EXPECT_EQ(s.samplerate(), e.samplerate);
    EXPECT_EQ(s.start_freq(), e.start);
    EXPECT_EQ(s.end_freq(), e.end);
    EXPECT_EQ(s.length(), e.length);
    EXPECT_EQ(s.silence(), e.silence);
    EXPECT_EQ(s.num_periods(), e.periods);
    EXPECT_EQ(s.fade_out_tail_hz(), e.fade);
  };
  check(sweeps[0], {0, 48000, 10, 24000, 240000, 24000, 1, 300.0});
  check(sweeps[1], {1, 48000, 10, 300, 24000, 0, 1, 0.0});

  // At the new rate the first length is 5 * 44100 = 220500 and the end frequency 44100 / 2 =
  // 22050. The second sweep keeps its fixed end of 300 Hz.
  info.updateSweepInformation(44100.0f);
  sweeps = info.getLogSweepInfos();
  check(sweeps[0], {0, 44100, 10, 22050, 220500, 22050, 1, 300.0});
  check(sweeps[1], {1, 44100, 10, 300, 22050, 0, 1, 0.0});
  // The pink noise entry keeps the document's rate: this call recomputes the sweeps only.
  EXPECT_EQ(info.getPinkNoiseInfos()[0].samplerate(), 48000.0f);
  EXPECT_EQ(info.getPinkNoiseInfos()[0].variant(), 0);

  // Rates that are no rate do not overflow the sample counts.
  info.updateSweepInformation(1e12f);
  // Five seconds at this rate would be 5e12 samples, far beyond an int, so the count stops at the
  // largest value. A negative rate stops at 0 in the same way.
  EXPECT_EQ(info.getLogSweepInfos()[0].length(), std::numeric_limits<int>::max());
  info.updateSweepInformation(-1.0f);
  EXPECT_EQ(info.getLogSweepInfos()[0].length(), 0);

  // A fractional rate truncates.
  ServerInfo odd(props([](json& d) { d["streamingInfo"]["samplerate"] = 22050.5; }));
  // 5 * 22050.5 = 110252.5 becomes 110252, and half a second, 11025.25, becomes 11025.
  EXPECT_EQ(odd.getLogSweepInfos()[0].length(), 110252);
  EXPECT_EQ(odd.getLogSweepInfos()[0].silence(), 11025);
}

TEST_F(ServerInfoTest, ClampsTheStartupGain) {
  struct Case {
    // No value stands for a document without the member, which takes the default of -12.5 and is a
    // different case from a given 0.
    std::optional<double> value;
    float expected;
  };
  // The accepted range is -20 to 0 dB: -30 is raised to -20 and 3 lowered to 0, while both limits
  // themselves and -6 pass unchanged.
  for (const Case& c : std::vector<Case>{{-30, -20}, {3, 0}, {-6, -6}, {-20, -20}, {0, 0}, {std::nullopt, -12.5f}}) {
    ServerInfo info(props([&](json& d) {
      if (c.value) {
        d["startup_master_gain_dB"] = *c.value;
      } else {
        d.erase("startup_master_gain_dB");
      }
    }));
    EXPECT_EQ(info.getStartupMasterGainDb(), c.expected);
  }
}

TEST_F(ServerInfoTest, CreatesTheStoreFolderAndStateFile) {
  // Neither a/b nor c/d exists yet, so the parent folders have to be created too, for the store
  // and for the state file.
  const fs::path store = dir / "a" / "b" / "store";
  const fs::path state = dir / "c" / "d" / "state.json";
  {
    ServerInfo info(props([&](json& d) {
      d["topology"]["filterStorePath"] = store.string();
      d["topology"]["filterStateFilePath"] = state.string();
    }));
    EXPECT_TRUE(fs::is_directory(store));
    EXPECT_EQ(readText(state), "{}");
  }
  // An existing state file is left as it is.
  std::ofstream(state) << R"({"active": 2})";
  // This document names no store path, so the default filter folder is created along the way. That
  // is why it is removed before the next step.
  ServerInfo again(props([&](json& d) { d["topology"]["filterStateFilePath"] = state.string(); }));
  EXPECT_EQ(readText(state), R"({"active": 2})");

  // Present and empty: no folder, no file.
  fs::remove_all(dir / "filters");
  ServerInfo none(props([](json& d) {
    d["topology"]["filterStorePath"] = "";
    d["topology"]["filterStateFilePath"] = "";
  }));
  EXPECT_EQ(none.getFilterStorePath(), "");
  // Had either empty path been taken as absent, its default would have brought this folder back.
  EXPECT_FALSE(fs::exists(dir / "filters"));
}

TEST_F(ServerInfoTest, LogsAFolderItCannotCreateAndFailsOnAStateFileItCannotCreate) {
  // A regular file where a folder is needed blocks creation for root as well, which missing write
  // permission would not.
  std::ofstream(dir / "plain") << "x";
  const std::string blocked = (dir / "plain" / "store").string();
  {
    // Has to exist before the ServerInfo, since the record is written while the constructor runs.
    LogCapture sink;
    ServerInfo info(props([&](json& d) { d["topology"]["filterStorePath"] = blocked; }));
    // The path is kept although the folder is missing: a store that cannot be created is logged,
    // not fatal.
    EXPECT_EQ(info.getFilterStorePath(), blocked);
    bool logged = false;
    for (const auto& e : sink.events()) {
      // The system's own reason follows the colon and is left open, as its wording is not ours.
      logged =
          logged || (e.level == zl::ERROR && e.message.rfind("Path '" + blocked + "' could not be created: ", 0) == 0);
    }
    EXPECT_TRUE(logged);
  }
  // In contrast to the store folder, a state file that cannot be created makes the constructor
  // throw.
  EXPECT_EQ(errorOf([&](json& d) { d["topology"]["filterStateFilePath"] = (dir / "plain" / "state.json").string(); }),
            "Failed to create filter state file");
}

TEST_F(ServerInfoTest, EachReadLeavesADebugRecordNamingIt) {
  // The level is global to the process. It is put back before the checks, so later tests log as
  // they did before.
  const zl::LogLevel saved = zl::currentLogLevel();
  zl::setLogLevel(zl::DEBUG);
  LogCapture sink;
  ServerInfo info(props());
  info.refreshFromProperties();
  zl::setLogLevel(saved);
  int reads = 0;
  for (const auto& e : sink.events())
    reads += e.level == zl::DEBUG && e.message.empty() && e.function == "refreshFromProperties";
  // One record comes from the constructor, which reads the document itself, and one from the
  // explicit refresh.
  EXPECT_EQ(reads, 2);
}

TEST_F(ServerInfoTest, ReadsTheGivenIdentifierUnchecked) {
  // With the recipe erased, any attempt to derive an identifier would throw. The accessor
  // returning normally shows that a given identifier, even a malformed one, is used without
  // derivation.
  ServerInfo info(props([](json& d) {
    d["deviceInfo"]["unique_device_identifier"] = "not a uuid at all";
    d["deviceInfo"].erase("uuid");
  }));
  EXPECT_EQ(info.getDeviceInfo().unique_device_identifier(), "not a uuid at all");
  // An empty identifier counts as not set, so the next getDeviceInfo() tries to derive one.
  info.setUDI("");
  EXPECT_THROW(info.getDeviceInfo(), std::runtime_error);  // now the recipe is needed, and missing
}

TEST_F(ServerInfoTest, DerivesTheIdentifierOnceAndKeepsOnlyAValidOne) {
  const fs::path counter = dir / "runs";
  // Goes in front of the recipe's command and adds one line to the file per run. Its output is
  // redirected, so only the second echo reaches the identifier.
  const std::string countRun = "echo run >> '" + counter.string() + "'; ";
  // A missing file gives 0, so the count also works before the first run and after the file has
  // been removed.
  auto runs = [&] {
    std::ifstream in(counter);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  // An invalid result is not kept: every call derives again and fails again.
  ServerInfo bad(props([&](json& d) { d["deviceInfo"]["uuid"] = {{"cmd", countRun + "echo 1234"}}; }));
  for (int i = 0; i < 2; ++i) {
    try {
      bad.getDeviceInfo();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Device uuid is invalid: 1234");
    }
  }
  EXPECT_EQ(runs(), 2);
  // The failed attempts have left the stored state untouched: the invalid text appears in the
  // error only.
  EXPECT_EQ(bad.state()->deviceInfo.unique_device_identifier(), "");

  // A valid one is derived once and kept.
  fs::remove(counter);
  // The command prints upper-case digits, and the checks below expect them back as given: the
  // result is not normalized.
  ServerInfo good(props([&](json& d) {
    d["deviceInfo"]["uuid"] = {{"cmd", countRun + "echo 3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"}};
  }));
  EXPECT_EQ(good.getDeviceInfo().unique_device_identifier(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  EXPECT_EQ(good.getDeviceInfo().unique_device_identifier(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
  // Two calls but one run of the command: the second was answered from the state.
  EXPECT_EQ(runs(), 1);

  // A re-read of the document forgets it again.
  good.refreshFromProperties();
  EXPECT_EQ(good.state()->deviceInfo.unique_device_identifier(), "");
  good.getDeviceInfo();
  // The counter was not reset, so this is the one earlier run plus one more after the refresh.
  EXPECT_EQ(runs(), 2);
}

TEST_F(ServerInfoTest, HashesManufacturerModelAndSeedForTheIdentifier) {
  // The fixture names both a seed and an interface; only the seed counts.
  ServerInfo info(props([](json& d) { d["deviceInfo"]["uuid"]["network_interface"] = "^no-such-interface$"; }));
  const std::string udi = info.getDeviceInfo().unique_device_identifier();
  ServerInfo same(props());
  // The first description has an interface pattern that matches nothing and this one has the
  // fixture's, yet the identifiers agree: the interface did not enter the hash.
  EXPECT_EQ(same.getDeviceInfo().unique_device_identifier(), udi);
  ServerInfo otherModel(props([](json& d) { d["deviceInfo"]["model_name"] = "Harth Processor 2"; }));
  EXPECT_NE(otherModel.getDeviceInfo().unique_device_identifier(), udi);
  // 32 hex digits and four dashes.
  EXPECT_EQ(udi.size(), 36u);

  struct Case {
    json recipe;
    std::string error;
  };
  // An empty recipe and one that is no object fail with the same text. The exit code 2 appears as
  // the wait status 2 * 256 = 512.
  const std::vector<Case> cases{
      {json::object(), "No means of getting a device uuid has been specified."},
      {"cmd", "No means of getting a device uuid has been specified."},  // not an object
      {{{"seed", "exit 2"}}, "Uuid seed 'exit 2' failed to execute, code = 512"},
  };
  for (const auto& c : cases) {
    ServerInfo failing(props([&](json& d) { d["deviceInfo"]["uuid"] = c.recipe; }));
    try {
      failing.getDeviceInfo();
      ADD_FAILURE() << c.recipe.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Without any recipe the lookup itself fails, so the error names the missing path and not the
  // missing means.
  ServerInfo noRecipe(props([](json& d) { d["deviceInfo"].erase("uuid"); }));
  try {
    noRecipe.getDeviceInfo();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Could not find 'deviceInfo/uuid'");
  }
}

TEST_F(ServerInfoTest, AFailedRefreshKeepsThePreviousStateWhole) {
  // The test keeps its own handle on the store, so it can edit the document behind the description
  // after construction.
  auto store = props();
  ServerInfo info(store);
  // Holds on to the state in use before the refresh, both to compare with later and to see whether
  // a refresh alters it in place.
  const auto before = info.state();

  // Early members change, a late one breaks the read.
  store->set<std::string>("deviceInfo/name", "Kitchen");
  store->set<json>("speakerInfo", json::array({{{"name", "Mono"}}}));
  store->set<int32_t>("topology/fiirInfo[0]/variant", 1);  // duplicate
  EXPECT_THROW(info.refreshFromProperties(), std::runtime_error);

  const auto after = info.state();
  // Compares the two handles, not their contents: the failed refresh must not even have put an
  // equal copy in place.
  EXPECT_EQ(after, before);
  EXPECT_EQ(info.state()->deviceInfo.name(), "Living Room");
  EXPECT_EQ(info.getSpeakerInfos().size(), 8u);
  EXPECT_EQ(info.getFiirInfos().size(), 3u);

  // Gives the entry back its own variant, so the variants are unique again. The name and speaker
  // edits are still in the store and take effect with this refresh.
  store->set<int32_t>("topology/fiirInfo[0]/variant", 2);
  info.refreshFromProperties();
  EXPECT_EQ(info.state()->deviceInfo.name(), "Kitchen");
  // The single speaker left has no type, and an unknown type counts as a main speaker.
  EXPECT_EQ(info.state()->deviceInfo.system_name(), "1.0");
  // A view taken earlier is unchanged by the refresh.
  EXPECT_EQ(before->deviceInfo.name(), "Living Room");
}

TEST_F(ServerInfoTest, RefreshReplacesDocumentValuesAndKeepsTheOwnersAdditions) {
  // Removes the document's stimuli range, so that the owner's range set below has nothing to
  // compete with.
  auto store = props([](json& d) { d["gainLimits"].erase("stimuli"); });
  ServerInfo info(store);

  ep::DeviceInfo mine;
  mine.set_name("Processor");
  mine.set_unique_device_identifier("00010203-0405-0607-0809-0a0b0c0d0e0f");
  info.copyDeviceInfo(mine);
  // The copied record brings its own identifier, so this call returns it without running the
  // fixture's recipe.
  EXPECT_EQ(info.getDeviceInfo().name(), "Processor");
  // Each change meets a different rule on refresh: the filter types have no place in the document,
  // the stimuli range is missing from it, the speaker range is present in it, and the cleared IIR
  // list is read anew.
  info.modify([](ServerInfo::State& s) {
    s.sectionFilterTypes[0] = {ep::DUAL_RATE_FILTER, {0, 2}};
    ep::GainInfo stimuli;
    stimuli.set_min_value(-12);
    s.stimuliGainInfo = stimuli;
    ep::GainInfo speaker;
    speaker.set_min_value(-80);
    s.speakerGainInfo = speaker;
    s.iirInfos.clear();
  });

  info.refreshFromProperties();
  EXPECT_EQ(info.state()->deviceInfo.name(), "Living Room");  // the document's again
  EXPECT_EQ(info.state()->deviceInfo.unique_device_identifier(), "");
  EXPECT_EQ(info.getIirInfos().size(), 3u);
  ASSERT_EQ(info.getSectionFilterTypes().count(0), 1u);
  EXPECT_EQ(info.getSectionFilterTypes().at(0).type, ep::DUAL_RATE_FILTER);
  EXPECT_EQ(info.getSectionFilterTypes().at(0).variants, (std::vector<int>{0, 2}));
  EXPECT_EQ(info.getStimuliGainInfo()->min_value(), -12.0);  // the document has none
  EXPECT_EQ(info.getSpeakerGainInfo()->min_value(), -50.0);  // the document's range wins
}

TEST_F(ServerInfoTest, SettersChangeTheDeviceInformation) {
  ServerInfo info(props());
  info.setManufacturer("M");
  info.setModelName("N");
  info.setName("Den");
  info.setSystemName("7.1.4");
  // Set before getDeviceInfo() is called, so the recipe is not run and the value comes back as
  // given.
  info.setUDI("00010203-0405-0607-0809-0a0b0c0d0e0f");
  // The counts are plain values here: the fixture still lists eight speakers, and setting 12 does
  // not touch that list.
  info.setNumSpeakers(12);
  info.setNumMics(2);
  const auto device = info.getDeviceInfo();
  EXPECT_EQ(device.manufacturer(), "M");
  EXPECT_EQ(device.model_name(), "N");
  EXPECT_EQ(device.name(), "Den");
  EXPECT_EQ(device.system_name(), "7.1.4");
  EXPECT_EQ(device.unique_device_identifier(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(device.num_speakers(), 12);
  EXPECT_EQ(device.num_mics(), 2);
  // No setter was called for the slots, so they must still have the document's value.
  EXPECT_EQ(device.num_filter_slots(), 4);
}

TEST_F(ServerInfoTest, FollowsChangesOfAFileStore) {
  const fs::path file = dir / "device.json";
  // The stream is a temporary and closes at the end of the statement, so the whole document is on
  // disk when the store opens it.
  std::ofstream(file) << fixture.dump(2);
  auto store = properties::createReadWriteFrom(file.string(), true);
  ServerInfo info(store);

  // A change written back by the store's saver re-reads the description.
  store->set<std::string>("deviceInfo/name", "Study");
  // The new name arrives some time after set() returns, so the test polls. The result is not used
  // here, as the check below repeats the comparison and prints the name on failure.
  testsupport::eventually([&] { return info.state()->deviceInfo.name() == "Study"; });
  EXPECT_EQ(info.state()->deviceInfo.name(), "Study");

  // A file changed by someone else is picked up on request.
  // Once the saver's write is in the file, nothing else writes it.
  ASSERT_TRUE(testsupport::eventually([&] {
    // The file may be read before the saver has finished, so its shape is tested before the name
    // is taken from it. Writing the file ourselves any earlier could be undone by the pending
    // save.
    const json saved = testsupport::readJson(file);
    return saved.is_object() && saved.contains("deviceInfo") &&
           saved["deviceInfo"].value("name", std::string()) == "Study";
  }));
  json changed = fixture;
  changed["deviceInfo"]["name"] = "Attic";
  std::ofstream(file) << changed.dump(2);
  // Returns true because the file differed from the store. The second call below finds nothing new
  // and returns false.
  EXPECT_TRUE(info.updatePropertiesAndRefresh());
  EXPECT_EQ(info.state()->deviceInfo.name(), "Attic");
  EXPECT_FALSE(info.updatePropertiesAndRefresh());
}

TEST_F(ServerInfoTest, ReadersSeeWholeStatesWhileTheDocumentIsReRead) {
  auto store = props();
  ServerInfo info(store);
  // Set by the writer after its last round; it ends both the second thread and the reading loop.
  std::atomic<bool> stop{false};
  std::atomic<int> refreshes{0};

  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // Even rounds store one speaker and odd rounds the full eight, so a count taken from one
      // round with a list from another would show up as 1 against 8.
      const bool small = i % 2 == 0;
      store->set<json>("speakerInfo", small ? json::array({{{"name", "A"}}}) : fixture["speakerInfo"]);
      info.refreshFromProperties();
      ++refreshes;
    }
    stop = true;
  });
  // A second source of changes, running against the refreshes, so that updates from two threads
  // compete for the same state.
  std::thread other([&] {
    while (!stop) {
      info.updateSweepInformation(44100.0f);
      info.setName("Other");
    }
  });
  int reads = 0;
  while (!stop) {
    // Both sides of the comparison must come from this one view. Two separate accessor calls could
    // fall on either side of a refresh and differ rightly.
    const auto state = info.state();
    // Counts and lists always belong together in one state.
    ASSERT_EQ(state->deviceInfo.num_speakers(), static_cast<int>(state->speakerInfos.size()));
    // The other thread recomputes the sweeps all the time, and a reader must not catch the list
    // half rebuilt.
    ASSERT_EQ(state->logSweepInfos.size(), 2u);
    for (const auto& s : info.getSpeakerInfos()) ASSERT_FALSE(s.name().empty());
    ++reads;
  }
  writer.join();
  other.join();
  EXPECT_EQ(refreshes.load(), 200);
  // Guards against an empty pass: had the writer finished before the first read, the loop would
  // have checked nothing.
  EXPECT_GT(reads, 0);
}
