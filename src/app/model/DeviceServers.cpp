// The device on the network: the remote-parameter service, the device servers and the REST API.

#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "app/base/OutsideFiles.h"
#include "app/base/Settings.h"
#include "BinaryData.h"
#include "app/model/PictureDecoder.h"
#include "app/model/PictureHeader.h"
#include "app/model/PluginData.h"
#include "core/BoundedFile.h"
#include "log/log.h"
#include "proto/ParameterScale.h"
#include "remoteparam/ParameterRpcHandler.h"
#include "rest/RestApiHandler.h"
#include "server/GrpcServer.h"
#include "server/InterfaceAddresses.h"

namespace plugindata {

namespace {

constexpr int kLowShelfId = 65552;
constexpr int kHighShelfId = 65553;
// The picture served as the device's icon: a logo, never more than this (the setting may name any
// file, a device or a huge one).
constexpr std::size_t kMaxIconFileBytes = 4u << 20;

// The picture as the framework holds it: premultiplied alpha.
juce::Image toImage(const DecodedPicture& picture) {
  juce::Image image(juce::Image::ARGB, picture.width, picture.height, false);
  const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
  const std::uint8_t* from = picture.rgba.data();
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x, from += 4) {
      juce::PixelARGB pixel(from[3], from[0], from[1], from[2]);
      pixel.premultiply();
      *reinterpret_cast<juce::PixelARGB*>(pixels.getPixelPointer(x, y)) = pixel;
    }
  }
  return image;
}

// The size of the picture in bytes once it is one within kMaxPicturePixels (refused above it with a
// WARNING, before any decoder allocates it); nullopt otherwise. PNG and JPEG pictures are decoded
// with bounds (PictureDecoder.h), and one that does not decode within them is refused with a
// WARNING; a GIF is known by its header alone, since the framework's GIF decoder reads outside its
// buffer on every picture.
std::optional<PictureHeader> checkedPicture(const juce::String& path, const std::string& bytes) {
  std::optional<PictureHeader> header = readPictureHeader(bytes);
  if (!header) return std::nullopt;
  if (header->pixels() > kMaxPicturePixels) {
    ZLOG_WARNING("Setting 'imagePath': '%s' claims %d x %d pixels, more than the %lld a picture may have",
                 path.toRawUTF8(), header->width, header->height, static_cast<long long>(kMaxPicturePixels));
    return std::nullopt;
  }
  if (header->format == PictureHeader::Format::gif) return header;
  DecodedPicture decoded;
  const std::string refused = decodePicture(bytes, header->format, decoded);
  if (!refused.empty()) {
    ZLOG_WARNING("Setting 'imagePath': '%s' does not decode: %s", path.toRawUTF8(), refused.c_str());
    return std::nullopt;
  }
  const juce::Image image = toImage(decoded);
  header->width = image.getWidth();
  header->height = image.getHeight();
  return header;
}

// A port setting, or 0 (any port, or none) when it does not fit a port number.
int portSetting(const settings::SettingsFile& settings, const char* key) {
  const int value = settings.getIntValue(key, 0);
  if (value < 0 || value > 65535) {
    ZLOG_ERROR("Setting '%s' is no port number: %d", key, value);
    return 0;
  }
  return value;
}

zio::parameter::ParamInfo shelfInfo(int id, const char* name, const char* description, double min, double max) {
  zio::parameter::ParamInfo info;
  info.mutable_id()->set_id(id);
  info.set_name(name);
  info.set_description(description);
  info.set_min(min);
  info.set_max(max);
  info.set_default_(0.0);
  info.set_step_size(0.1);
  info.set_type(zio::parameter::PARAM_TYPE_LINEAR);
  info.set_unit("dB");
  info.set_formatting("%.1lf");
  return info;
}

}  // namespace

void PluginData::createParameterRpcHandler() {
  try {
    auto service = std::make_shared<ParameterRpcHandler>();
    const std::weak_ptr<ParameterRpcHandler> weakService = service;
    const struct {
      int id;
      const char* name;
      const char* description;
      double min, max;
      parameter::Parameter<float>* parameter;
    } shelves[] = {{kLowShelfId, "Low shelf gain", "Low shelf gain in dB", -2.0, 7.0, &inputEqLowGain},
                   {kHighShelfId, "High shelf gain", "High shelf gain in dB", -3.0, 4.0, &inputEqHighGain}};
    std::vector<std::unique_ptr<parameter::Parameter<float>::View>> views;
    for (const auto& shelf : shelves) {
      const int id = shelf.id;
      // Changes made on the device (window, host, REST API) are published under the device's id;
      // the service publishes its own clients' changes itself.
      views.push_back(
          std::make_unique<parameter::Parameter<float>::View>(shelf.parameter, [weakService, id](const float&) {
            if (const auto s = weakService.lock())
              s->notifyChangedParameters({id}, zio::parameter::rules::kChangeIdDevice);
          }));
      parameter::Parameter<float>* const parameter = shelf.parameter;
      const int source = views.back()->id();
      service->addParameter(
          id, shelfInfo(id, shelf.name, shelf.description, shelf.min, shelf.max),
          [parameter] { return static_cast<double>(parameter->get()); },
          [parameter, source](double value) {
            const float wanted = static_cast<float>(value);
            const float previous = parameter->get();
            parameter->set(source, wanted);
            return wanted != previous;
          });
    }
    m_remoteParameterViews = std::move(views);
    parameterService = std::move(service);
  } catch (const std::exception& e) {
    ZLOG_ERROR("%s", e.what());
  }
}

void PluginData::buildDeviceIcon() {
  services::HttpServer::Icon icon;
  const juce::String path = setting("imagePath", "");
  const juce::File file = path.isEmpty() ? juce::File() : outside::file(path);
  std::string bytes;
  std::optional<PictureHeader> picture;
  try {
    if (path.isNotEmpty() && utils::readBoundedFile(file.getFullPathName().toStdString(), kMaxIconFileBytes, bytes))
      picture = checkedPicture(path, bytes);
  } catch (const utils::FileRefused& e) {
    ZLOG_WARNING("Setting 'imagePath': %s", e.what());
  }
  if (picture) {
    icon.url = ("/icon/logo" + file.getFileExtension()).toStdString();
    icon.data = std::move(bytes);
    icon.width = picture->width;
    icon.height = picture->height;
  } else {
    // Only a picture is served: a setting naming any other file must not hand it to the network.
    if (path.isNotEmpty())
      ZLOG_WARNING("Setting 'imagePath' names no readable picture ('%s'); the logo is served", path.toRawUTF8());
    icon.url = "/icon/logo.png";
    icon.data.assign(BinaryData::zolva_logo_png, static_cast<size_t>(BinaryData::zolva_logo_pngSize));
    const juce::Image logo = juce::ImageFileFormat::loadFrom(BinaryData::zolva_logo_png,
                                                             static_cast<size_t>(BinaryData::zolva_logo_pngSize));
    icon.width = logo.isValid() ? logo.getWidth() : 0;
    icon.height = logo.isValid() ? logo.getHeight() : 0;
  }
  m_deviceIcon = std::move(icon);
}

services::HttpServer::DeviceInformation PluginData::deviceInformation() const {
  const zio::endpoint::DeviceInfo info = serverInfo->getDeviceInfo();
  services::HttpServer::DeviceInformation device;
  device.name = info.name();
  device.manufacturer = info.manufacturer();
  device.model_name = info.model_name();
  device.unique_device_identifier = instanceUuid.toDashedString().toLowerCase().toStdString();
  device.icons = {m_deviceIcon};
  device.rest_port = m_restPort.load();
  device.capabilities = 6;  // Stimuli and Filtering
  return device;
}

void PluginData::createServer() {
  try {
    const std::uint16_t port =
        settings->containsKey("port") ? static_cast<std::uint16_t>(portSetting(*settings, "port")) : 0;
    // The calls its services let clients hold open must leave the server threads for short calls.
    static_assert(BaseRpcHandler::kMaxHeldCalls + ParameterRpcHandler::kMaxNotificationStreams <=
                  services::kMaxHeldServerCalls);
    std::vector<std::shared_ptr<grpc::Service>> services{endpointDevice};
    if (parameterService) services.push_back(parameterService);

    // The job reads the addresses on its own thread; a first read that finds none means no
    // server will start, so there is nothing to wait for.
    auto addressesFailed = std::make_shared<std::atomic<bool>>(false);
    endpoint::ServerOptions options;
    options.addresses = [source = m_options.addresses, addressesFailed] {
      try {
        return source ? source() : upnp::service::get_local_ip_addresses_v4();
      } catch (...) {
        addressesFailed->store(true);
        throw;
      }
    };
    deviceServer = endpoint::createServer([this] { return deviceInformation(); }, services, true, port, 0, options);
    // The server starts on the job's thread: wait a little for its port, so the record names it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (deviceServer->port() == 0 && !addressesFailed->load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ZLOG_INFO("Server port: %d", static_cast<int>(deviceServer->port()));
  } catch (...) {
    deviceServer.reset();
    ZLOG_ERROR("%s", "");
  }
}

void PluginData::createRestApi() {
  if (!settings->containsKey("restAPI")) return;
  const int port = portSetting(*settings, "restAPI");
  if (port <= 0) return;
  try {
    const std::shared_ptr<properties::Props> options = configuration->get_prop("restApi", false);
    options->set("enabled", true);
    options->set("port", port);
    if (const char* folder = std::getenv("ZHP_WEB_GUI_FOLDER")) {
      options->set("serveFolder", std::string(folder));
    } else {
      const std::string programFolder = outside::executableFolder();
      const juce::File www = programFolder.empty() ? juce::File() : outside::folder(programFolder).getChildFile("www");
      if (www != juce::File() && www.exists()) options->set("serveFolder", www.getFullPathName().toStdString());
    }
    rest::RestApiHandler::ParameterHolder holder{&activeSlot,      &operationMode,   &speakerGain,  &inputEqLowGain,
                                                 &inputEqHighGain, &measurementMode, &slotsUpdated, {}};
    // A REST client's selection is answered as the device service answers it: with the device's
    // refusal when the slot cannot play.
    holder.selectSlot = [this](int slot) {
      const std::shared_ptr<EndpointDeviceImpl> device = endpointDevice;
      if (!device) return false;
      try {
        device->selectSlotFromElsewhere(slot);
      } catch (const grpc::Status& status) {
        throw std::runtime_error(status.error_message());
      }
      return true;
    };
    restApi = std::make_shared<rest::RestApiHandler>(holder, filterManager, serverInfo, options);
    m_restPort = restApi->port();
  } catch (const std::exception& e) {
    ZLOG_ERROR("%s", e.what());
  }
}

}  // namespace plugindata
