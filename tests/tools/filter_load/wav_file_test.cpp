// The loader's readers of outside input: WAV files and the answers of devices on the network.
// This suite is built with AddressSanitizer and UndefinedBehaviorSanitizer, so a read past a
// buffer or an overflowing size ends it red.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceFinder.h"
#include "ResponseBands.h"
#include "WavFile.h"
#include "support/CpuCost.h"

namespace {

using filterload::WavError;
using filterload::WavFile;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putTag(Bytes& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

Bytes fmtChunk(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits) {
  Bytes b;
  putTag(b, "fmt ");
  put32(b, 16);
  put16(b, tag);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, channels * bits / 8);
  put16(b, bits);
  return b;
}

Bytes chunk(const char* tag, const Bytes& body, std::uint32_t claimed) {
  Bytes b;
  putTag(b, tag);
  put32(b, claimed);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes riff(const std::vector<Bytes>& chunks) {
  Bytes body;
  putTag(body, "WAVE");
  for (const Bytes& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  putTag(b, "RIFF");
  put32(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes floats(const std::vector<float>& values) {
  Bytes b;
  for (float v : values) {
    std::uint32_t word;
    std::memcpy(&word, &v, 4);
    put32(b, word);
  }
  return b;
}

WavFile parse(const Bytes& b) { return WavFile::parse(b.data(), b.size(), "f.wav"); }

TEST(WavFile, ReadsFloatAndPcmSamplesAtFullScale) {
  const WavFile f = parse(riff({fmtChunk(3, 2, 48000, 32), chunk("data", floats({0.5f, -0.25f, 1.0f, 0.0f}), 16)}));
  EXPECT_EQ(f.rate, 48000);
  ASSERT_EQ(f.channels.size(), 2u);
  EXPECT_EQ(f.channels[0], (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(f.channels[1], (std::vector<float>{-0.25f, 0.0f}));

  Bytes pcm16;
  put16(pcm16, 0x4000);
  put16(pcm16, 0x8000);  // -1.0
  const WavFile g = parse(riff({fmtChunk(1, 1, 44100, 16), chunk("data", pcm16, 4)}));
  EXPECT_EQ(g.channels[0], (std::vector<float>{0.5f, -1.0f}));

  const Bytes pcm24 = {0x00, 0x00, 0x40, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF};
  const WavFile h = parse(riff({fmtChunk(1, 1, 96000, 24), chunk("data", pcm24, 9)}));
  ASSERT_EQ(h.channels[0].size(), 3u);
  EXPECT_EQ(h.channels[0][0], 0.5f);
  EXPECT_EQ(h.channels[0][1], -1.0f);
  EXPECT_EQ(h.channels[0][2], -1.0f / 8388608.0f);
}

TEST(WavFile, ReadsExtensibleFormatAndSkipsOtherChunks) {
  Bytes fmt;
  putTag(fmt, "fmt ");
  put32(fmt, 40);
  put16(fmt, 0xFFFE);
  put16(fmt, 1);
  put32(fmt, 48000);
  put32(fmt, 192000);
  put16(fmt, 4);
  put16(fmt, 32);
  put16(fmt, 22);
  put16(fmt, 32);
  put32(fmt, 4);
  const std::uint8_t guid[16] = {3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  fmt.insert(fmt.end(), guid, guid + 16);
  // An odd-sized chunk with its pad byte before the data.
  const Bytes list = chunk("LIST", {1, 2, 3, 0}, 3);
  const WavFile f = parse(riff({fmt, list, chunk("data", floats({0.125f}), 4)}));
  EXPECT_EQ(f.channels[0], (std::vector<float>{0.125f}));
}

TEST(WavFile, RefusesHostileAndUnusableFilesWithOneClearLine) {
  const Bytes goodData = floats({0.5f, 0.25f});
  Bytes truncatedData = riff({fmtChunk(3, 1, 48000, 32), chunk("data", goodData, 8)});
  truncatedData.resize(truncatedData.size() - 3);
  Bytes oddData = riff({fmtChunk(1, 2, 48000, 16), chunk("data", {1, 2}, 2)});
  Bytes shortFmt = fmtChunk(3, 1, 48000, 32);
  shortFmt[4] = 12;
  shortFmt.resize(8 + 12);
  Bytes badAlign = fmtChunk(3, 2, 48000, 32);
  badAlign[20] = 4;  // block align of one channel for two
  Bytes extensibleUnknown = fmtChunk(0xFFFE, 1, 48000, 32);
  extensibleUnknown[4] = 40;
  extensibleUnknown.resize(8 + 40, 0xEE);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    Bytes bytes;
    const char* says;
  } cases[] = {
      {"empty", {}, "empty"},
      {"not RIFF", {'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a WAV file"},
      {"header only", riff({}), "no format chunk"},
      {"chunk larger than the file", riff({fmtChunk(3, 1, 48000, 32), chunk("data", goodData, 0xFFFFFFF0u)}),
       "claims 4294967280 bytes"},
      {"truncated data", truncatedData, "claims 8 bytes"},
      {"data before format", riff({chunk("data", goodData, 8), fmtChunk(3, 1, 48000, 32)}), "before the format"},
      {"no data", riff({fmtChunk(3, 1, 48000, 32)}), "no data chunk"},
      {"no samples", riff({fmtChunk(3, 1, 48000, 32), chunk("data", {}, 0)}), "no samples"},
      {"two format chunks", riff({fmtChunk(3, 1, 48000, 32), fmtChunk(3, 1, 48000, 32)}), "two format"},
      {"format too short", riff({shortFmt, chunk("data", goodData, 8)}), "too short"},
      {"8-bit PCM", riff({fmtChunk(1, 1, 48000, 8), chunk("data", {1, 2}, 2)}), "8-bit PCM"},
      {"64-bit float", riff({fmtChunk(3, 1, 48000, 64), chunk("data", Bytes(16), 16)}), "64-bit float"},
      {"A-law", riff({fmtChunk(6, 1, 48000, 8), chunk("data", {1, 2}, 2)}), "sample format 6"},
      {"no channels", riff({fmtChunk(3, 0, 48000, 32), chunk("data", goodData, 8)}), "0 channels"},
      {"65535 channels", riff({fmtChunk(3, 65535, 48000, 32), chunk("data", goodData, 8)}), "65535 channels"},
      {"rate 0", riff({fmtChunk(3, 1, 0, 32), chunk("data", goodData, 8)}), "sample rate 0"},
      {"rate 4 GHz", riff({fmtChunk(3, 1, 0xFFFFFFFFu, 32), chunk("data", goodData, 8)}), "sample rate 4294967295"},
      {"frame size lies", riff({badAlign, chunk("data", goodData, 8)}), "frame size"},
      {"unknown extensible subtype", riff({extensibleUnknown, chunk("data", goodData, 8)}), "extensible"},
      {"partial frame", oddData, "whole number of frames"},
      {"NaN sample", riff({fmtChunk(3, 1, 48000, 32), chunk("data", floats({0.5f, nan}), 8)}), "sample 1 of channel 1"},
      {"infinite sample",
       riff({fmtChunk(3, 1, 48000, 32), chunk("data", floats({std::numeric_limits<float>::infinity()}), 4)}),
       "sample 0 of channel 1"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.bytes);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const WavError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.says), std::string::npos) << c.what << ": " << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << c.what;
      EXPECT_EQ(text.rfind("f.wav: ", 0), 0u) << c.what << ": " << text;
    }
  }
}

// Chunks after the samples (a LIST of tags, as editors write at the end) are not samples: the
// samples end where the data chunk's size says, whatever its pad byte and the chunks after it hold.
TEST(WavFile, SamplesEndWhereTheDataChunkSaysWhateverFollowsIt) {
  Bytes info;
  putTag(info, "INFO");
  putTag(info, "ISFT");
  put32(info, 8);
  info.insert(info.end(), {'e', 'd', 'i', 't', 'o', 'r', '!', 0});
  const Bytes list = chunk("LIST", info, static_cast<std::uint32_t>(info.size()));
  const Bytes pcm24 = {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x20};  // 0.5, -0.5, 0.25
  struct Case {
    const char* what;
    Bytes bytes;
    std::vector<std::vector<float>> channels;
  } cases[] = {
      {"stereo float, then LIST",
       riff({fmtChunk(3, 2, 48000, 32), chunk("data", floats({0.5f, -0.25f, 0.125f, 1.0f}), 16), list}),
       {{0.5f, 0.125f}, {-0.25f, 1.0f}}},
      {"odd-sized 24-bit data, its pad byte, then LIST",
       riff({fmtChunk(1, 1, 96000, 24), chunk("data", Bytes(pcm24.begin(), pcm24.end()), 9), Bytes{0}, list}),
       {{0.5f, -0.5f, 0.25f}}},
      {"LIST, data, LIST", riff({list, fmtChunk(1, 1, 44100, 16), chunk("data", {0x00, 0x40}, 2), list}), {{0.5f}}},
  };
  for (const Case& c : cases) {
    const WavFile f = parse(c.bytes);
    EXPECT_EQ(f.channels, c.channels) << c.what;
  }
}

// A file that is read must come out within what its own bytes hold: a channel count the reader
// allows, channels of one length, no more sample bytes than the file has after the headers, samples
// at full scale. Anything else is refused with WavError (any other exception ends the test red).
void expectWithinItsBytes(const WavFile& f, std::size_t sampleBytesThere, const std::string& what) {
  ASSERT_GE(f.channels.size(), 1u) << what;
  ASSERT_LE(f.channels.size(), static_cast<std::size_t>(WavFile::kMaxChannels)) << what;
  ASSERT_TRUE(f.bits == 16 || f.bits == 24 || f.bits == 32) << what << ": " << f.bits << " bits";
  ASSERT_GT(f.rate, 0) << what;
  const std::size_t frames = f.channels[0].size();
  for (const auto& channel : f.channels) ASSERT_EQ(channel.size(), frames) << what;
  EXPECT_LE(frames * f.channels.size() * static_cast<std::size_t>(f.bits / 8), sampleBytesThere) << what;
  if (!f.isFloat) {
    for (const auto& channel : f.channels)
      for (float v : channel) ASSERT_LE(std::abs(v), 1.0f) << what;
  }
}

TEST(WavFile, EveryTruncationAndRandomDamageOfAValidFileIsRefusedOrReadWithinItsBytes) {
  const Bytes samples(60, 7);
  // An odd-sized chunk before the samples, with its pad byte, and a chunk after them whose bytes
  // would read as samples too.
  const Bytes good = riff({fmtChunk(1, 2, 48000, 24), chunk("LIST", {1, 2, 3, 4, 5, 0}, 5), chunk("data", samples, 60),
                           chunk("LIST", Bytes(30, 9), 30)});
  const std::size_t dataStart = good.size() - 38 - samples.size();
  const WavFile whole = parse(good);
  ASSERT_EQ(whole.channels.size(), 2u);
  ASSERT_EQ(whole.channels[0].size(), 10u);
  int read = 0;
  for (std::size_t n = 0; n <= good.size(); ++n) {
    Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    const std::string what = "cut at " + std::to_string(n);
    try {
      const WavFile f = parse(cut);
      // The header is whole: no more than the data chunk's 60 bytes, and the whole file's samples.
      expectWithinItsBytes(f, std::min<std::size_t>(n > dataStart ? n - dataStart : 0, samples.size()), what);
      for (std::size_t c = 0; c < f.channels.size(); ++c) {
        const std::vector<float> prefix(whole.channels[c].begin(),
                                        whole.channels[c].begin() + static_cast<long>(f.channels[c].size()));
        EXPECT_EQ(f.channels[c], prefix) << what;
      }
      ++read;
    } catch (const WavError&) {
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(read, 1) << "not even the whole file was read";
  std::uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    Bytes damaged = good;
    for (int k = 0; k < 3; ++k) {
      seed = seed * 1664525u + 1013904223u;
      damaged[(seed >> 8) % damaged.size()] = static_cast<std::uint8_t>(seed >> 24);
    }
    try {
      // The smallest header before any sample: RIFF, WAVE, a 16-byte fmt chunk and a chunk header.
      expectWithinItsBytes(parse(damaged), damaged.size() - 44, "damage round " + std::to_string(round));
    } catch (const WavError&) {
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// What is not a regular file is refused at once, saying what it is: a pipe would otherwise hold the
// reader until some writer came.
TEST(WavFile, ReadRefusesWhatIsNotARegularFileAtOnce) {
  char folder[] = "/tmp/wav-file-test-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string fifo = std::string(folder) + "/pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* says;
  } cases[] = {
      {fifo, "pipe.wav: not a regular file (a pipe, a device or a socket), not a WAV file"},
      {folder, ": a directory, not a WAV file"},
      {"/dev/null", "/dev/null: not a regular file"},
      {std::string(folder) + "/missing.wav", "missing.wav: cannot open the file (No such file or directory)"},
  };
  for (const Case& c : cases) {
    // On a thread of its own, so that a reader that blocks ends the test red instead of holding it.
    auto answer = std::make_shared<std::promise<std::string>>();
    std::thread([answer, path = c.path] {
      try {
        WavFile::read(path);
        answer->set_value("accepted");
      } catch (const WavError& e) {
        answer->set_value(e.what());
      }
    }).detach();
    auto said = answer->get_future();
    if (said.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.path << ": still reading after 10 s";
      continue;
    }
    const std::string text = said.get();
    EXPECT_NE(text.find(c.says), std::string::npos) << c.path << ": " << text;
    EXPECT_EQ(text.rfind(c.path + ": ", 0), 0u) << text;
  }
  ::unlink(fifo.c_str());
  ::rmdir(folder);
}

TEST(DeviceAnswers, DescriptionGivesNameAndPortOrARefusal) {
  const auto device = filterload::parseDescription(
      "<root><device><friendlyName>Zolva Harth Processor</friendlyName><zolvans:X_port>50051</zolvans:X_port>"
      "</device></root>");
  EXPECT_EQ(device.name, "Zolva Harth Processor");
  EXPECT_EQ(device.grpcPort, 50051);
  const struct {
    const char* document;
    const char* name;
    int port;
  } found[] = {
      {"<X_port>80</X_port>", "", 80},
      {"<a:friendlyName> Den </a:friendlyName><b:X_port>\n 81 \n</b:X_port>", "Den", 81},
      // The first element of the name counts, whatever comes before it.
      {"<friendlyName<friendlyName>A</friendlyName><X_port>82</X_port><X_port>1</X_port>", "A", 82},
      {"<friendlyName attr=\"x\">B</friendlyName><notX_port>1</notX_port><X_port>83</X_port>", "", 83},
      {"<X_port/><X_port>84</X_port>", "", 84},
  };
  for (const auto& c : found) {
    const auto d = filterload::parseDescription(c.document);
    EXPECT_EQ(d.name, c.name) << c.document;
    EXPECT_EQ(d.grpcPort, c.port) << c.document;
  }
  for (const char* bad : {"", "<X_port>", "<X_port></X_port>", "<X_port>0</X_port>", "<X_port>99999</X_port>",
                          "<X_port>123456789012345678901234567890</X_port>", "<X_port>-1</X_port>",
                          "<X_port>80x</X_port>", "</X_port>80<X_port>", "X_port>5</", "<X_port 80</X_port>",
                          "<>X_port>80</X_port>", "<notX_port>80</notX_port>"}) {
    EXPECT_THROW(filterload::parseDescription(bad), std::runtime_error) << bad;
  }
}

// What the cost check reads, kept where the compiler cannot drop the reading.
volatile int g_readPort = 0;

// A description may be 64 KiB of anything: made of the names the reader looks for, with or without
// their brackets, it costs no more than a sound description of the same size. Each run reads
// a few descriptions, so that a run is long enough to measure.
TEST(DeviceAnswers, ADescriptionMadeOfElementNamesCostsWhatASoundOneDoes) {
  constexpr std::size_t kBytes = 64 * 1024;
  const auto fill = [&](const std::string& start, const std::string& unit, const std::string& end) {
    std::string text = start;
    while (text.size() + unit.size() + end.size() <= kBytes) text += unit;
    return text + std::string(kBytes - text.size() - end.size(), ' ') + end;
  };
  // A root device with a long list of embedded ones before its port, each with a name and a type
  // of the maker's own: as many elements close to the ones looked for as the cases hold.
  const std::string sound =
      fill("<root><device><friendlyName>Lounge</friendlyName><deviceList>",
           "<device><friendlyName>Zone</friendlyName><zolvans:X_type>zone</zolvans:X_type></device>",
           "</deviceList><zolvans:X_port>50051</zolvans:X_port></device></root>");
  const struct {
    const char* name;
    std::string document;
  } cases[] = {
      {"names and '>'", fill("<", "friendlyName>", "")},
      {"names and '>' after a port", fill("<X_port>1</X_port>", "friendlyName>", "")},
      {"names between '<'", fill("", "<friendlyName", "")},
      {"prefixed names", fill("", "<a:X_port:X_port", ">1</a>")},
      {"end tags", fill("", "</friendlyName>", "")},
      {"tags with a space", fill("", "<X_port >", "")},
  };
  const auto cost = [](const std::string& document) {
    return testsupport::leastCpuSeconds(3, [&](int) {
      for (int i = 0; i < 32; ++i) {
        try {
          g_readPort = filterload::parseDescription(document).grpcPort;
        } catch (const std::runtime_error&) {
          g_readPort = 0;
        }
      }
    });
  };
  ASSERT_EQ(sound.size(), kBytes);
  const double benign = cost(sound);
  for (const auto& c : cases) {
    ASSERT_EQ(c.document.size(), kBytes) << c.name;
    const double bound = cost(c.document);
    std::printf("%s: %.4f s of CPU, a sound description %.4f s\n", c.name, bound, benign);
    // Linear: a few times at most; searching back from every name: ten thousand times and beyond.
    EXPECT_LT(bound, 20.0 * benign + 0.002) << c.name;
  }
}

TEST(DeviceAnswers, HeadersAreFoundCaseInsensitivelyAndNeverReadPastTheMessage) {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nlocation:  http://10.0.0.2:80/Device.xml \r\n";
  EXPECT_EQ(filterload::headerValue(answer, "LOCATION"), "http://10.0.0.2:80/Device.xml");
  EXPECT_EQ(filterload::headerValue(answer, "ST"), "");
  EXPECT_EQ(filterload::headerValue("LOCATION:", "LOCATION"), "");
  EXPECT_EQ(filterload::headerValue(std::string("LOC\0ATION: x", 12), "LOCATION"), "");
  EXPECT_EQ(filterload::headerValue("", "LOCATION"), "");
}

TEST(DeviceAnswers, NamesFromTheNetworkArePrintedWithoutControlsOrBrokenUtf8) {
  const std::string replacement = "\xef\xbf\xbd";
  const struct {
    std::string name;
    std::string printed;
  } cases[] = {
      {"Lounge \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8a", "Lounge \xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8a"},
      {"\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
      {std::string("a\0b\r\n\x7f", 6), "a\\x00b\\x0d\\x0a\\x7f"},
      {"\xc2\x9b"
       "31m \xc2\x85",
       "\\x9b31m \\x85"},  // C1 controls: CSI and NEL
      {"\xc0\xaf"
       "Evil\xff",
       replacement + replacement + "Evil" + replacement},
      {"\xe0\x80\xaf \xf0\x80\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80",  // overlong, surrogate, beyond U+10FFFF
       replacement + replacement + replacement + " " + replacement + replacement + replacement + replacement + " " +
           replacement + replacement + replacement + " " + replacement + replacement + replacement + replacement},
      {"cut \xe2\x82", "cut " + replacement},
      // Bidirectional controls: an override that shows "exe.txt" as "txt.exe", isolates, marks.
      {"photo\xe2\x80\xaetxt.exe", "photo\\u202etxt.exe"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad \xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9",
       "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},
      // Their neighbours are text: a zero-width joiner, an en dash, Arabic letters.
      {"\xe2\x80\x8d\xe2\x80\x93\xd8\xb9\xd8\xb1", "\xe2\x80\x8d\xe2\x80\x93\xd8\xb9\xd8\xb1"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterload::printable(c.name), c.printed) << c.name;
}

TEST(DeviceAnswers, LongNamesAndListsArePrintedCutShortSayingHowMuchIsLeft) {
  const struct {
    std::string text;
    std::size_t most;
    std::string printed;
  } cases[] = {
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(20000, 'a'), 64, std::string(64, 'a') + "... (20000 bytes)"},
      // Characters are counted, not bytes, and a cut never splits one.
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9... (6 bytes)"},
      {"\x1b\x1b\x1b", 2, "\\x1b\\x1b... (3 bytes)"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(filterload::printable(c.text, c.most), c.printed) << c.text.substr(0, 20);

  std::vector<std::string> servers;
  for (int i = 0; i < 364; ++i) servers.push_back("10.0.0." + std::to_string(i));
  EXPECT_EQ(filterload::summary(servers), "10.0.0.0, 10.0.0.1, 10.0.0.2 ... and 361 more");
  EXPECT_EQ(filterload::summary({"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(filterload::summary({"a"}), "a");
  EXPECT_EQ(filterload::summary({}), "");
}

// A response that is off only in the top third octave a listener's measurement hears (the band at
// 20 kHz reaches 22.6 kHz): a wanted impulse, and the same with 20.5 to 22.3 kHz taken out (a
// windowed-sinc band-pass subtracted). Off there, it is refused at 48 and 96 kHz; off only above
// 22.6 kHz, where no listener hears, it is not.
TEST(ResponseBands, TheTopThirdOctaveUpTo22kHzIsJudged) {
  constexpr int kTaps = 4095, kCentre = kTaps / 2;
  const double pi = std::acos(-1.0);
  const auto without = [&](int rate, double fromHz, double toHz) {
    std::vector<double> x(kTaps, 0.0);
    const auto lowPass = [&](double hz, int n) {
      const double f = hz / rate;
      return n == 0 ? 2.0 * f : std::sin(2.0 * pi * f * n) / (pi * n);
    };
    for (int i = 0; i < kTaps; ++i) {
      const double window =
          0.42 - 0.5 * std::cos(2.0 * pi * i / (kTaps - 1)) + 0.08 * std::cos(4.0 * pi * i / (kTaps - 1));
      x[i] = -window * (lowPass(toHz, i - kCentre) - lowPass(fromHz, i - kCentre));
    }
    x[kCentre] += 1.0;
    return x;
  };
  for (int rate : {48000, 96000}) {
    SCOPED_TRACE(rate);
    std::vector<double> wanted(kTaps, 0.0);
    wanted[kCentre] = 1.0;
    const auto off = filterload::compareBands(without(rate, 20500.0, 22300.0), wanted, rate, 1.0);
    EXPECT_GE(off.topHz, 22600.0);
    EXPECT_NEAR(off.firstOffHz, 20159.0, 1.0);
    EXPECT_NEAR(off.worstHz, 20159.0, 1.0);
    EXPECT_LT(off.worstDb, -1.5);
    for (const auto& band : off.bands) {
      if (band.hz < 17000.0) {
        EXPECT_NEAR(band.db, 0.0, 0.05) << band.hz << " Hz";
      }
    }
    if (rate == 96000) {
      const auto unheard = filterload::compareBands(without(rate, 23500.0, 30000.0), wanted, rate, 1.0);
      EXPECT_EQ(unheard.firstOffHz, 0.0) << unheard.worstHz << " Hz: " << unheard.worstDb << " dB";
    }
  }
}

}  // namespace
