// The model's servers inside this program's own network namespace (loopback only): the
// remote-parameter service, the device information, the ports and the REST API.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "ModelFixture.h"
#include "NotificationClient.h"
#include "PictureBytes.h"
#include "app/model/PictureHeader.h"
#include "appsupport/PrivateNetwork.h"
#include "remoteparam/ParameterRpcHandler.h"
#include "rest/RestApiHandler.h"
#include "support/TestSupport.h"
#include "zio/parameter/parameter_service.grpc.pb.h"

namespace {

static const bool s_privateNetwork = apptest::enterPrivateNetwork();

using testsupport::eventually;
using modeltest::Model;
namespace zp = zio::parameter;

std::vector<std::string> loopback() { return {"127.0.0.1"}; }

// A model whose servers run on this namespace's loopback.
class NetworkModel {
 public:
  NetworkModel(const apptest::TempHome& home, const modeltest::Settings& values) {
    auto settings = modeltest::settingsFile(home, values);
    plugindata::PluginData::Options options;
    options.addresses = loopback;
    m_model = apptest::messageThread().run(
        [&] { return std::make_shared<plugindata::PluginData>(modeltest::processorDeviceInfo(), settings, options); });
  }
  ~NetworkModel() {
    apptest::messageThread().run([this] { m_model.reset(); });
  }
  plugindata::PluginData* operator->() const { return m_model.get(); }

 private:
  std::shared_ptr<plugindata::PluginData> m_model;
};

// One PUT to the REST API on loopback: (status, reason phrase).
std::pair<int, std::string> restPut(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[1024];
    while (answer.find("\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // "HTTP/1.1 409 Reason\r\n"
  const std::string line = answer.substr(0, answer.find("\r\n"));
  if (line.size() < 12) return {0, line};
  return {std::atoi(line.substr(9, 3).c_str()), line.size() > 13 ? line.substr(13) : ""};
}

zio::endpoint::FilterSlot tapSlot(float tap) {
  zio::endpoint::FilterSlot slot;
  slot.mutable_info()->set_name("tap");
  zio::endpoint::FilterSection& section = (*slot.mutable_sections())[0];
  section.set_disposition(zio::endpoint::SECTION_DISPOSITION_HARTH);
  section.set_filter_type(zio::endpoint::FIIR_FILTER);
  zio::endpoint::FilterMatrix& matrix = (*section.mutable_rates())[48000];
  for (int c = 0; c < 2; ++c) {
    zio::endpoint::FilterCell* cell = matrix.add_cells();
    cell->set_input_idx(c);
    cell->set_output_idx(c);
    cell->mutable_fiir()->mutable_fir()->add_fir_taps(tap);
    cell->mutable_fiir()->mutable_iir()->add_biquads();
  }
  return slot;
}

class DeviceServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!s_privateNetwork) GTEST_SKIP() << "no private network namespace here (needs root)";
    apptest::messageThread();
  }
};

std::unique_ptr<zp::Parameter::Stub> parameterStub(int port) {
  return zp::Parameter::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

grpc::Status setValue(zp::Parameter::Stub& stub, int id, double value) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  context.AddMetadata("zio-user-agent", "tester");
  zp::ParamValues request;
  auto* v = request.add_values();
  v->mutable_id()->set_id(id);
  v->set_value(value);
  zp::ParamVoid response;
  return stub.SetParameterValues(&context, request, &response);
}

TEST_F(DeviceServersTest, ServesBothServicesOnThePortSettingAndNamesIt) {
  apptest::TempHome home;
  const int port = apptest::freePort();
  testsupport::LogCapture log;
  NetworkModel model(home, {{"port", std::to_string(port)}});
  ASSERT_TRUE(model->deviceServer);
  EXPECT_EQ(model->deviceServer->port(), port);
  EXPECT_TRUE(log.has(zolva::log::INFO, "Server port: " + std::to_string(port), "createServer"));

  auto stub = parameterStub(port);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  zp::Ids ids;
  ASSERT_TRUE(stub->GetParameterIds(&context, zp::ParamVoid(), &ids).ok());
  ASSERT_EQ(ids.ids_size(), 2);
  EXPECT_EQ(ids.ids(0).id(), 65552);
  EXPECT_EQ(ids.ids(1).id(), 65553);

  const struct {
    int id;
    const char* name;
    double min, max;
  } infos[] = {{65552, "Low shelf gain", -2, 7}, {65553, "High shelf gain", -3, 4}};
  for (const auto& want : infos) {
    grpc::ClientContext c;
    zp::Id id;
    id.set_id(want.id);
    zp::ParamInfo info;
    ASSERT_TRUE(stub->GetParameterInfo(&c, id, &info).ok());
    EXPECT_EQ(info.name(), want.name);
    EXPECT_EQ(info.min(), want.min);
    EXPECT_EQ(info.max(), want.max);
    EXPECT_EQ(info.step_size(), 0.1);
    EXPECT_EQ(info.unit(), "dB");
    EXPECT_EQ(info.formatting(), "%.1lf");
  }
}

// A client's set reaches the model rounded and limited, and the model's own changes are
// published under the device's change id; an unchanged value publishes nothing.
TEST_F(DeviceServersTest, RemoteParametersAreTheModelsShelfGains) {
  apptest::TempHome home;
  const int port = apptest::freePort();
  NetworkModel model(home, {{"port", std::to_string(port)}, {"inputEQ", "1"}});
  auto stub = parameterStub(port);

  grpc::ClientContext streamContext;
  streamContext.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  auto stream = stub->ParameterNotification(&streamContext, zp::ParamVoid());
  std::mutex mutex;
  std::vector<std::pair<std::string, int>> heard;
  std::thread reader([&] {
    zp::ParamNotify notify;
    while (stream->Read(&notify)) {
      std::lock_guard<std::mutex> guard(mutex);
      for (const auto& id : notify.ids().ids()) heard.emplace_back(notify.change_id(), id.id());
    }
  });
  auto heardSoFar = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return heard;
  };
  // The stream is open once it carries a change: poll with unchanged-value sets until one shows.
  ASSERT_TRUE(eventually([&] {
    model->inputEqHighGain.set(-1, model->inputEqHighGain.get() + 0.5f);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !heardSoFar().empty();
  }));
  // The stream is in order: once a change of the low shelf is heard, every earlier one has been.
  model->inputEqLowGain.set(-1, 0.5f);
  ASSERT_TRUE(eventually([&] {
    const auto got = heardSoFar();
    return !got.empty() && got.back().second == 65552;
  }));
  {
    std::lock_guard<std::mutex> guard(mutex);
    heard.clear();
  }

  ASSERT_TRUE(setValue(*stub, 65552, 3.04).ok());
  EXPECT_FLOAT_EQ(model->inputEqLowGain.get(), 3.0f);
  ASSERT_TRUE(setValue(*stub, 65552, -5.0).ok());
  EXPECT_FLOAT_EQ(model->inputEqLowGain.get(), -2.0f);
  ASSERT_TRUE(setValue(*stub, 65552, -2.0).ok());  // unchanged: nobody is told
  model->inputEqLowGain.set(-1, 1.5f);             // the window or the host
  // Then a change of the high shelf: once it is heard, nothing else may have come before it.
  model->inputEqHighGain.set(-1, model->inputEqHighGain.get() + 0.5f);
  ASSERT_TRUE(eventually([&] {
    const auto got = heardSoFar();
    return !got.empty() && got.back().second == 65553;
  }));
  const auto got = heardSoFar();
  const std::vector<std::pair<std::string, int>> want = {
      {"tester", 65552}, {"tester", 65552}, {"marwen", 65552}, {"marwen", 65553}};
  EXPECT_EQ(got, want);

  streamContext.TryCancel();
  reader.join();
}

TEST_F(DeviceServersTest, DeviceInformationIsTheModelsAndTheIconIsAPicture) {
  apptest::TempHome home;
  // A JPEG the user chose, and a file that is no picture.
  juce::Image picture(juce::Image::RGB, 12, 7, true);
  juce::MemoryOutputStream jpeg;
  juce::JPEGImageFormat().writeImageToStream(picture, jpeg);
  const std::string jpegPath = (home.path() / "room.jpg").string();
  std::ofstream(jpegPath, std::ios::binary)
      .write(static_cast<const char*>(jpeg.getData()), static_cast<std::streamsize>(jpeg.getDataSize()));
  const std::string secretPath = (home.path() / "id_rsa").string();
  std::ofstream(secretPath) << "-----BEGIN PRIVATE KEY-----\n";

  {
    NetworkModel model(home, {{"name", "Studio"}});
    const auto info = model->deviceInformation();
    EXPECT_EQ(info.name, "Studio");
    EXPECT_EQ(info.manufacturer, "Zolva Research");
    EXPECT_EQ(info.model_name, "Zolva_Harth_Processor");
    EXPECT_EQ(info.unique_device_identifier, model->instanceUuid.toDashedString().toStdString());
    EXPECT_EQ(info.unique_device_identifier, juce::String(info.unique_device_identifier).toLowerCase().toStdString());
    EXPECT_EQ(info.capabilities, 6);
    EXPECT_EQ(info.rest_port, 0);
    ASSERT_EQ(info.icons.size(), 1u);
    EXPECT_EQ(info.icons[0].url, "/icon/logo.png");
    EXPECT_TRUE(info.icons[0].path.empty());
    const juce::Image logo = juce::ImageFileFormat::loadFrom(info.icons[0].data.data(), info.icons[0].data.size());
    ASSERT_TRUE(logo.isValid());
    EXPECT_EQ(info.icons[0].width, logo.getWidth());
    EXPECT_EQ(info.icons[0].height, logo.getHeight());
    // A rename reaches the next description.
    model->updateDeviceName("Kitchen");
    EXPECT_EQ(model->deviceInformation().name, "Kitchen");
  }
  {
    NetworkModel model(home, {{"imagePath", jpegPath}});
    const auto icon = model->deviceInformation().icons.at(0);
    EXPECT_EQ(icon.url, "/icon/logo.jpg");
    EXPECT_EQ(icon.data, testsupport::readText(jpegPath));
    EXPECT_EQ(icon.width, 12);
    EXPECT_EQ(icon.height, 7);
  }
  // Nothing but a picture within its bound is read: a device (the program once read /dev/zero until it
  // ran out of memory) or a folder is passed over.
  for (const std::string& path :
       {secretPath, (home.path() / "missing.png").string(), home.path().string(), std::string("/dev/zero")}) {
    testsupport::LogCapture log;
    NetworkModel model(home, {{"imagePath", path}});
    const auto icon = model->deviceInformation().icons.at(0);
    EXPECT_EQ(icon.url, "/icon/logo.png") << path;
    EXPECT_EQ(icon.data.find("PRIVATE KEY"), std::string::npos);
    EXPECT_TRUE(log.has(zolva::log::WARNING,
                        "Setting 'imagePath' names no readable picture ('" + path + "'); the logo is served"));
  }
}

// A picture whose header claims more pixels than the bound is refused before it is decoded (the
// decoder allocated 30000 x 30000 pixels from a 3.5 MB file); one within it is served.
TEST_F(DeviceServersTest, PicturesClaimingTooManyPixelsAreRefusedBeforeDecoding) {
  using namespace picturebytes;
  apptest::TempHome home;
  const struct {
    const char* file;
    std::string bytes;
    int width, height;  // 0: refused
  } cases[] = {
      {"huge.png", pngHeader(30000, 30000), 0, 0},
      {"wide.png", pngHeader(4097, 4096), 0, 0},
      {"huge.jpg", kSoi + kApp0 + jpegFrame(0xc0, 65535, 65535), 0, 0},
      {"huge.gif", gifWithFrame(1, 20000, 20000), 0, 0},
      {"small.gif", kGif, 1, 1},
      {"small.png", written(juce::PNGImageFormat(), 48, 32), 48, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (home.path() / c.file).string();
    std::ofstream(path, std::ios::binary).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    testsupport::LogCapture log;
    NetworkModel model(home, {{"imagePath", path}});
    const auto icon = model->deviceInformation().icons.at(0);
    if (c.width > 0) {
      EXPECT_EQ(icon.data, c.bytes);
      EXPECT_EQ(icon.width, c.width);
      EXPECT_EQ(icon.height, c.height);
      continue;
    }
    const auto header = plugindata::readPictureHeader(c.bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(icon.url, "/icon/logo.png");
    EXPECT_NE(icon.data, c.bytes);
    EXPECT_TRUE(log.has(zolva::log::WARNING,
                        "Setting 'imagePath': '" + path + "' claims " + std::to_string(header->width) + " x " +
                            std::to_string(header->height) + " pixels, more than the 16777216 a picture may have"));
  }
}

// A picture that does not decode within its bounds gives the logo and a WARNING naming why: the
// framework's decoder crashed the start on any PNG it rejected, and spent minutes on a JPEG of
// hundreds of thousands of scans.
TEST_F(DeviceServersTest, PicturesThatDoNotDecodeGiveTheLogoAndAWarning) {
  using namespace picturebytes;
  apptest::TempHome home;
  std::string badCrc = written(juce::PNGImageFormat(), 16, 16);
  badCrc[badCrc.size() - 20] = static_cast<char>(badCrc[badCrc.size() - 20] ^ 0x01);
  const std::string wide = written(juce::PNGImageFormat(), 2000, 2000);
  const std::string jpeg = written(juce::JPEGImageFormat(), 64, 64);
  const struct {
    const char* file;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"crc.png", badCrc, "libpng: "},
      {"cut.png", badCrc.substr(0, 55), "libpng: "},
      {"part.png", wide.substr(0, 5000), "libpng: "},
      {"header.png", kPngSignature + ihdr(16, 16, 8, 6), "libpng: "},
      {"tall.png", kPngSignature + ihdr(1, 16777216, 1, 0) + pngChunk("IEND", ""),
       "libpng: Invalid IHDR data (Image height exceeds user limit in IHDR)"},
      {"heavy.png", pngOf(ihdr(64, 64, 8, 6), zeroRows(64, 256), 780000, 65536),
       "libpng: the picture's data is larger than its rows uncompressed"},
      {"scans.jpg", progressiveJpeg(4096, 4096, 2000), ""},
      // 3.9 GB of zeros in the image data after the rows, which the library inflates with the last row.
      {"trailing.png", pngOfStream(ihdr(4096, 4096, 8, 0), zlibZeros(4096u * 4097u + 3900000000u), 65536),
       "libpng: takes more processor time than a picture may"},
      {"cut.jpg", jpeg.substr(0, jpeg.size() - 10), "libjpeg: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (home.path() / c.file).string();
    std::ofstream(path, std::ios::binary).write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
    testsupport::LogCapture log;
    NetworkModel model(home, {{"imagePath", path}});
    const auto icon = model->deviceInformation().icons.at(0);
    EXPECT_EQ(icon.url, "/icon/logo.png");
    EXPECT_NE(icon.data, c.bytes);
    EXPECT_GT(icon.width, 0);
    EXPECT_TRUE(log.has(zolva::log::WARNING,
                        "Setting 'imagePath' names no readable picture ('" + path + "'); the logo is served"));
    const std::string said = "Setting 'imagePath': '" + path + "' does not decode: " + c.reason;
    bool named = false;
    for (const auto& event : log.events())
      named |= event.level == zolva::log::WARNING && event.message.rfind(said, 0) == 0;
    EXPECT_TRUE(named) << said;
  }
}

TEST_F(DeviceServersTest, PortSettingsOutsidePortNumbersAreRefused) {
  apptest::TempHome home;
  testsupport::LogCapture log;
  NetworkModel model(home, {{"port", "70000"}, {"restAPI", "-8080"}});
  EXPECT_TRUE(log.has(zolva::log::ERROR, "Setting 'port' is no port number: 70000"));
  EXPECT_TRUE(log.has(zolva::log::ERROR, "Setting 'restAPI' is no port number: -8080"));
  ASSERT_TRUE(model->deviceServer);
  EXPECT_GT(model->deviceServer->port(), 0) << "any free port";
  EXPECT_FALSE(model->restApi);
  EXPECT_EQ(model->deviceInformation().rest_port, 0);
}

TEST_F(DeviceServersTest, RestApiRunsOnItsPortAndServesTheWebFolder) {
  apptest::TempHome home;
  const int port = apptest::freePort();
  ::setenv("ZHP_WEB_GUI_FOLDER", home.path().c_str(), 1);
  NetworkModel model(home, {{"restAPI", std::to_string(port)}});
  ::unsetenv("ZHP_WEB_GUI_FOLDER");
  ASSERT_TRUE(model->restApi);
  EXPECT_EQ(model->restApi->port(), port);
  EXPECT_EQ(model->deviceInformation().rest_port, port);
  const auto options = model->configuration->get_prop("restApi", false);
  EXPECT_TRUE(options->get<bool>("enabled", false));
  EXPECT_EQ(options->get<int>("port", 0), port);
  EXPECT_EQ(options->get<std::string>("serveFolder", ""), home.path().string());
}

// A REST port that is taken leaves the model without the API; it is still torn down cleanly.
TEST_F(DeviceServersTest, FailedRestStartLeavesTheRestAndDestroysCleanly) {
  apptest::TempHome home;
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  testsupport::LogCapture log;
  {
    NetworkModel model(home, {{"restAPI", std::to_string(port)}});
    EXPECT_FALSE(model->restApi);
    EXPECT_TRUE(model->deviceServer);
    EXPECT_TRUE(model->parameterService);
    EXPECT_EQ(model->deviceInformation().rest_port, 0);
    bool reported = false;
    for (const auto& e : log.events())
      reported = reported || (e.level == zolva::log::ERROR && e.function == "createRestApi");
    EXPECT_TRUE(reported);
  }
  ::close(taken);
}

int threadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

// Models come and go (a layout switch, a restart of the audio set-up in tests): each leaves no
// thread behind, and fixed ports are free again for the next.
TEST_F(DeviceServersTest, ModelsLeaveNoThreadsAndFreeTheirFixedPorts) {
  apptest::TempHome home;
  const int grpcPort = apptest::freePort();
  const int restPort = apptest::freePort();
  const modeltest::Settings settings = {{"port", std::to_string(grpcPort)}, {"restAPI", std::to_string(restPort)}};
  { NetworkModel warmUp(home, settings); }
  // Pools of the libraries (gRPC's executor, timers) that a first model starts stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int baseline = threadCount();
  for (int round = 0; round < 3; ++round) {
    NetworkModel model(home, settings);
    ASSERT_TRUE(model->deviceServer);
    EXPECT_EQ(model->deviceServer->port(), grpcPort) << "round " << round;
    ASSERT_TRUE(model->restApi) << "round " << round;
    EXPECT_EQ(model->restApi->port(), restPort);
  }
  EXPECT_TRUE(eventually([&] { return threadCount() <= baseline; }, std::chrono::seconds(20)))
      << threadCount() << " threads, " << baseline << " before";
}

// A REST client's selection is answered as the device service answers it: a stored slot the device
// cannot play and an empty slot are errors with the reason, and the slot that played goes on.
TEST_F(DeviceServersTest, RestSlotSelectionAnswersTheDevicesRefusal) {
  apptest::TempHome home;
  const int port = apptest::freePort();
  NetworkModel model(home, {{"restAPI", std::to_string(port)}, {"filterType", "FIIR"}, {"teltra", "NONE"}});
  ASSERT_TRUE(model->restApi);
  ASSERT_TRUE(model->endpointDevice);
  model->filterManager->setFilterForSlot(1, std::make_shared<zio::endpoint::FilterSlot>(tapSlot(0.5f)), {}, "");
  model->filterManager->setFilterForSlot(2, std::make_shared<zio::endpoint::FilterSlot>(tapSlot(NAN)), {}, "");
  model->endpointDevice->prepareInternal(48000, 256, -1);
  model->parameterManager.syncAllBackends();
  model->parameterManager.waitDispatcherDone();

  EXPECT_EQ(restPut(port, "/api/active-slot?index=1").first, 200);
  model->parameterManager.waitDispatcherDone();
  EXPECT_EQ(model->activeSlot.get().index, 1);

  const auto [refused, reason] = restPut(port, "/api/active-slot?index=2");
  EXPECT_EQ(refused, 409) << reason;
  EXPECT_FALSE(reason.empty());
  const auto [empty, emptyReason] = restPut(port, "/api/active-slot?index=3");
  EXPECT_EQ(empty, 409);
  EXPECT_EQ(emptyReason, "Slot index 3 not populated");
  model->parameterManager.waitDispatcherDone();
  EXPECT_EQ(model->activeSlot.get().index, 1) << "the slot that played is no longer selected";
}

}  // namespace
