/*
 * Serves a device description as XML over HTTP, together with the icons it lists. Each request for
 * /Device.xml calls the device information callback again, registers routes for icons not seen
 * before, then fills the XML template from that same snapshot. An icon route therefore exists only
 * after a description naming it has been requested. Icon requests are answered by their own
 * providers, which read the file or return the bytes held in memory.
 */
#include "server/HttpServer.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>

#include "server/TextUtilities.h"
#include "server/http/MimeTypes.h"
#include "server/http/Server.h"

namespace services {
namespace {

// The double-brace names must match the keys of the values map in buildDescriptionDocument, and an
// element holding one must also be in its element list, or the placeholder is left in the output.
const char kTemplate[] = R"(<?xml version="1.0" encoding="utf-8"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:zolvans="urn:schemas-zolva-com:zolvaio:2">
  <specVersion>
    <major>1</major>
    <minor>0</minor>
  </specVersion>
  <device>
    <deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
    <friendlyName>{{name}}</friendlyName>
    <manufacturer>{{manufacturer}}</manufacturer>
    <modelName>{{model_name}}</modelName>
    <UDN>uuid:{{unique_device_identifier}}</UDN>
    <zolvans:X_port>{{port}}</zolvans:X_port>
    <zolvans:X_rest_api>{{rest_port}}</zolvans:X_rest_api>
    <zolvans:X_type>{{type}}</zolvans:X_type>
  </device>
</root>
)";

using Document = rapidxml::xml_document<char>;
using Node = rapidxml::xml_node<char>;

// Depth-first search below from, which is itself not tested. The name is compared as written,
// prefix included, so "zolvans:X_port" must be passed in full. Returns null when nothing matches.
Node* findElement(Node* from, const std::string& name) {
  for (Node* child = from->first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() != rapidxml::node_element) continue;
    if (std::string(child->name(), child->name_size()) == name) return child;
    if (Node* found = findElement(child, name)) return found;
  }
  return nullptr;
}

// Names and values live in the document's pool, which outlives every node.
Node* appendElement(Document& doc, Node* parent, const char* name, const std::string& value = std::string()) {
  // The value is copied with one extra byte for its terminator, while the node's length leaves
  // that byte out.
  Node* node = doc.allocate_node(rapidxml::node_element, doc.allocate_string(name),
                                 value.empty() ? nullptr : doc.allocate_string(value.c_str(), value.size() + 1), 0,
                                 value.size());
  parent->append_node(node);
  return node;
}

// Decides both which icons get a route and which are listed, so the two stay in step. A path
// without a dot, such as "icons/logo", counts only if the icon also carries data.
bool iconQualifies(const HttpServer::Icon& icon) {
  return icon.path.find('.') != std::string::npos || !icon.data.empty();
}

// "^" and the url with its last '.' escaped, so "/icon/logo.png" matches exactly that path.
std::string iconPattern(const std::string& url) {
  std::string escaped = url;
  const auto dot = escaped.find_last_of('.');
  if (dot != std::string::npos) escaped.replace(dot, 1, "\\.");
  return "^" + escaped;
}

// A non-empty path wins over data: if that file cannot be opened the call throws, even when data
// is present. The file is read again on each call, so new content under the same path is picked
// up.
std::string readIcon(const HttpServer::Icon& icon) {
  if (!icon.path.empty()) {
    std::ifstream file(icon.path, std::ios::binary);
    if (!file) throw std::runtime_error("icon not found");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (!icon.data.empty()) return icon.data;
  throw std::runtime_error("no icon path nor data found");
}

class HttpServerImpl final : public HttpServer {
 public:
  HttpServerImpl(std::function<DeviceInformation()> deviceInformation, const std::string& address, std::int32_t port,
                 std::int32_t grpcPort)
      : m_deviceInformation(std::move(deviceInformation)),
        m_server(http::server::create(address, static_cast<std::uint16_t>(port))),
        m_http(m_server.get()),
        m_listenPort(http::server::get_port(*m_server)),
        m_grpcPort(grpcPort) {
    http::server::add_content_provider(*m_server, "^/Device\\.xml", [this](const std::string&) {
      if (!m_deviceInformation) throw std::runtime_error("no device information");
      const DeviceInformation info = m_deviceInformation();
      // Done before the document is returned, so the icon urls it lists already have routes when
      // the client reads it.
      registerIcons(info.icons);
      return buildDescriptionDocument(info, m_grpcPort);
    });
  }

  // The HTTP server goes first: its thread runs the providers, which use the members below.
  ~HttpServerImpl() override { m_server.reset(); }

  std::int32_t get_http_port() const override { return m_listenPort; }

 private:
  // Each icon route is registered once per server, with the icon as it was at the first request;
  // the guard keeps a registration from another request thread-safe.
  void registerIcons(const std::vector<Icon>& icons) {
    std::lock_guard<std::mutex> lock(m_iconMutex);
    for (const auto& icon : icons) {
      // The url is recorded only for an icon that qualifies, so one skipped now can still be
      // registered by a later request. Of two icons with the same url, the first keeps the route.
      if (!iconQualifies(icon) || !m_iconUrls.insert(icon.url).second) continue;
      http::server::add_content_provider(*m_http, iconPattern(icon.url),
                                         [icon](const std::string&) { return readIcon(icon); });
    }
  }

  std::function<DeviceInformation()> m_deviceInformation;
  // Must stay declared ahead of m_http and m_listenPort, whose initialisers read it.
  std::unique_ptr<http::server::server> m_server;
  // What the server's own thread uses: fixed for the server's life, so releasing m_server in the
  // destructor never races a provider that is still running.
  http::server::server* const m_http;
  std::int32_t m_listenPort;
  std::int32_t m_grpcPort;
  std::mutex m_iconMutex;
  std::set<std::string> m_iconUrls;
};

}  // namespace

// Bit n selects names[n], lowest bit first: 9 (bits 0 and 3) gives "Recording;Playback". With none
// of the six bits set, as for 0 or 64, the default list is returned.
std::string capabilityTypeText(std::int32_t capabilities) {
  static const char* const names[] = {"Recording", "Stimuli", "Filtering", "Playback", "Tuning", "Parameter"};
  std::string text;
  for (int bit = 0; bit < 6; ++bit) {
    if ((capabilities & (1 << bit)) == 0) continue;
    if (!text.empty()) text += ";";
    text += names[bit];
  }
  return text.empty() ? "Recording;Stimuli;Filtering" : text;
}

std::string buildDescriptionDocument(const HttpServer::DeviceInformation& info, std::int32_t grpcPort) {
  // The parser works in place and its nodes point into this buffer, so it has to outlive doc and
  // must not be resized.
  std::string buffer(kTemplate);
  Document doc;
  doc.parse<0>(&buffer[0]);
  Node* root = doc.first_node("root");
  if (root == nullptr) throw std::runtime_error("description template has no root");

  const utility::HeaderMap values = {
      {"name", info.name},
      {"manufacturer", info.manufacturer},
      {"model_name", info.model_name},
      {"unique_device_identifier", info.unique_device_identifier},
      {"port", std::to_string(grpcPort)},
      {"rest_port", std::to_string(info.rest_port)},
      {"type", capabilityTypeText(info.capabilities)},
  };
  for (const char* element :
       {"friendlyName", "manufacturer", "modelName", "UDN", "zolvans:X_port", "zolvans:X_rest_api", "zolvans:X_type"}) {
    Node* node = findElement(root, element);
    if (node == nullptr) continue;
    // Substituting after the parse means a name containing & or < is never read as markup;
    // printing escapes it. Text around a placeholder stays, so the UDN keeps its "uuid:" prefix.
    const std::string text = utility::replace_in_string(std::string(node->value(), node->value_size()), values);
    // The template's text is a data child of the element; printing uses it, so replace that too.
    node->remove_all_nodes();
    // The node stores only the pointer, and text ends with this iteration, hence the copy into the
    // pool.
    node->value(doc.allocate_string(text.c_str(), text.size() + 1), text.size());
  }

  if (!info.icons.empty()) {
    Node* device = root->first_node("device");
    if (device == nullptr) throw std::runtime_error("description template has no device");
    Node* iconList = appendElement(doc, device, "iconList");
    for (const auto& icon : info.icons) {
      if (!iconQualifies(icon)) continue;
      // An icon served from memory has no file: its request path names the type.
      const std::string& named = icon.path.empty() ? icon.url : icon.path;
      const auto dot = named.find_last_of('.');
      // "/icon/logo.png" gives "png"; a name without a dot is passed on whole.
      const std::string extension = dot == std::string::npos ? named : named.substr(dot + 1);
      Node* entry = appendElement(doc, iconList, "icon");
      appendElement(doc, entry, "mimetype", http::server::mime_types::extension_to_type(extension));
      appendElement(doc, entry, "width", std::to_string(icon.width));
      appendElement(doc, entry, "height", std::to_string(icon.height));
      appendElement(doc, entry, "depth", "24");
      appendElement(doc, entry, "url", icon.url);
    }
  }

  std::string out;
  rapidxml::print(std::back_inserter(out), doc);
  return out;
}

// The callback runs during requests, on the server's thread, so whatever it captures must live as
// long as the returned server.
std::unique_ptr<HttpServer> startHttpServer(std::function<HttpServer::DeviceInformation()> deviceInformation,
                                            const std::string& address, std::int32_t port, std::int32_t grpcPort) {
  return std::make_unique<HttpServerImpl>(std::move(deviceInformation), address, port, grpcPort);
}

}  // namespace services
