// The bytes our messages produce, decoded by protoc from the schema files alone, show
// exactly what was set.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include "zio/endpoint/filter_slot.pb.h"
#include "zio/endpoint/operation_mode.pb.h"
#include "zio/parameter/parameter_messages.pb.h"

namespace {

namespace ep = zio::endpoint;

// Writes the bytes to a temporary file, feeds it to protoc on standard input and returns what
// protoc prints. Failures come back as text too, so they show up in the caller's string comparison
// instead of needing a separate check.
std::string protocDecode(const std::string& type, const std::string& file, const std::string& wire) {
  // Unique per call: ctest runs the cases of this file as parallel processes.
  std::string tmp = ::testing::TempDir() + "protoc_decode_XXXXXX";
  // mkstemp replaces the X characters in place, so it needs the writable buffer of tmp, and it
  // creates the file, which reserves the name.
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  {
    // The enclosing block closes and thereby flushes the stream before protoc opens the file.
    std::ofstream out(tmp, std::ios::binary);
    out << wire;
  }
  // ZHP_PROTOC and ZHP_PROTO_ROOT come from the build. Standard error is merged into the output so
  // that protoc's complaints appear in the returned text.
  const std::string cmd = std::string(ZHP_PROTOC) + " --proto_path=" + ZHP_PROTO_ROOT + " --decode=" + type + " " +
                          file + " < " + tmp + " 2>&1";
  std::string text;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  // The buffer is not terminated by a null, so exactly the n bytes read are appended. A count of 0
  // ends the loop.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  // pclose waits for the command to end, so the file can be removed only after it. Its result is a
  // wait status rather than the bare exit code; anything but 0 is added to the text and spoils the
  // comparison.
  const int rc = pclose(p);
  std::remove(tmp.c_str());
  if (rc != 0) text += "\nexit status " + std::to_string(rc);
  return text;
}

TEST(ProtocDecode, OperationModeShowsTheSetSwitchesOnly) {
  ep::OperationMode m;
  // Switches left off are not on the wire, so protoc has nothing to print for them.
  m.set_filtering_enabled(true);
  m.set_streaming_enabled(true);
  EXPECT_EQ(protocDecode("zio.endpoint.OperationMode", "zio/endpoint/operation_mode.proto", m.SerializeAsString()),
            "filtering_enabled: true\nstreaming_enabled: true\n");
}

TEST(ProtocDecode, FilterSlotShowsNestedSectionsCellsAndInfo) {
  ep::FilterSlot slot;
  slot.mutable_info()->set_slot_index(2);
  slot.mutable_info()->set_name("Living room");
  slot.mutable_info()->add_sub_sampling_factor(2);
  slot.mutable_info()->add_sub_sampling_factor(4);
  slot.mutable_info()->mutable_unique_id()->set_high(7);
  // Indexing a map field inserts a default entry when the key is absent, so this line creates
  // section 0; the rate 48000 below is created in the same way.
  ep::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(ep::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(ep::IIR_FILTER);
  ep::FilterCell* cell = (*section.mutable_rates())[48000].add_cells();
  cell->set_output_idx(1);
  ep::IIR* iir = cell->mutable_iir();
  iir->mutable_info()->set_samplerate(48000.0f);
  // The text follows field numbers, not the order of the setters: b0 is set first here but a1 is
  // printed first, just as unique_id comes before sub_sampling_factor.
  ep::Biquad* bq = iir->add_biquads();
  bq->set_b0(1.0f);
  bq->set_a1(-0.5f);
  ep::GainDelay* gd = slot.add_gain_delay();
  gd->set_gain_db(-3.5f);

  EXPECT_EQ(protocDecode("zio.endpoint.FilterSlot", "zio/endpoint/filter_slot.proto", slot.SerializeAsString()),
            "info {\n"
            "  slot_index: 2\n"
            "  name: \"Living room\"\n"
            "  unique_id {\n"
            "    high: 7\n"
            "  }\n"
            "  sub_sampling_factor: 2\n"
            "  sub_sampling_factor: 4\n"
            "}\n"
            "sections {\n"
            "  key: 0\n"
            "  value {\n"
            "    disposition: SECTION_DISPOSITION_HARTH\n"
            "    filter_type: IIR_FILTER\n"
            "    rates {\n"
            "      key: 48000\n"
            "      value {\n"
            "        cells {\n"
            "          output_idx: 1\n"
            "          iir {\n"
            "            info {\n"
            "              samplerate: 48000\n"
            "            }\n"
            "            biquads {\n"
            "              a1: -0.5\n"
            "              b0: 1\n"
            "            }\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n"
            "gain_delay {\n"
            "  gain_db: -3.5\n"
            "}\n");
}

TEST(ProtocDecode, ParamInfoShowsTheDefaultUnderItsSchemaName) {
  zio::parameter::ParamInfo info;
  info.mutable_id()->set_id(65552);
  info.set_name("Low shelf gain");
  info.set_min(-2.0);
  info.set_max(7.0);
  // set_default_ is only the C++ spelling; protoc knows the field as default and prints that.
  info.set_default_(0.5);
  info.set_unit("dB");
  EXPECT_EQ(protocDecode("zio.parameter.ParamInfo", "zio/parameter/parameter_messages.proto", info.SerializeAsString()),
            "id {\n  id: 65552\n}\nname: \"Low shelf gain\"\nmin: -2\nmax: 7\ndefault: 0.5\nunit: \"dB\"\n");
}

}  // namespace
