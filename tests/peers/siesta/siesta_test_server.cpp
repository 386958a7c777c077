// A siesta server for outside clients, on 127.0.0.1 at a free port (printed on the first output
// line); serves until its standard input closes.
//   GET  /api/slots/:id        answers "slot <id> <uri>" and the queries as "k=v;" pairs
//   PUT  /api/echo             answers the body it got; "fail" in it answers 400 "Bad body"
//   GET  /api/broadcast?m=<t>  queues <t> for every open connection of /ws/text; answers how many
//   folder <argv[1]> at "/"
//   /ws/text                   text endpoint: answers every message with "echo:" + the message
//   /ws/binary                 binary endpoint: echoes every message as it came
//   /ws/limited                text endpoint taking at most 2 connections

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "siesta/Server.h"

using namespace siesta;
using namespace siesta::server;

namespace {

class EchoReader;
struct Connections {
  std::mutex mutex;
  std::set<EchoReader*> readers;
};

// Answers on a thread of its own: a reader runs on the HTTP layer's worker threads and must not
// block them with a send. A broadcast only queues too: a send waits for the HTTP layer's workers to
// write, and one of them may be waiting for the registry's lock to make a new reader.
class EchoReader : public websocket::Reader {
 public:
  EchoReader(websocket::Writer& writer, Connections* registry, std::string prefix)
      : m_writer(writer), m_registry(registry), m_prefix(std::move(prefix)) {
    if (m_registry) {
      std::lock_guard<std::mutex> lock(m_registry->mutex);
      m_registry->readers.insert(this);
    }
    m_sender = std::thread([this] { sendLoop(); });
  }
  ~EchoReader() override {
    if (m_registry) {
      std::lock_guard<std::mutex> lock(m_registry->mutex);
      m_registry->readers.erase(this);
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_sender.join();
  }
  void onMessage(const std::string& message) override { post(m_prefix + message); }

  void post(const std::string& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(message);
    m_wake.notify_all();
  }

 private:
  void sendLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) return;
      const std::string message = std::move(m_queue.front());
      m_queue.pop_front();
      lock.unlock();
      try {
        m_writer.send(message, std::chrono::milliseconds(2000));
      } catch (const std::exception&) {
      }
      lock.lock();
    }
  }

  websocket::Writer& m_writer;
  Connections* m_registry;
  std::string m_prefix;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::string> m_queue;
  bool m_stop = false;
  std::thread m_sender;
};

}  // namespace

int main(int argc, char** argv) {
  auto server = createServer("http://127.0.0.1:0");
  Connections texts;
  TokenHolder tokens;
  tokens += server->addRoute(HttpMethod::GET, "/api/slots/:id", [](const rest::Request& r, rest::Response& w) {
    std::string body = "slot " + r.getUriParameters().at("id") + " " + r.getUri() + " ";
    for (const auto& [k, v] : r.getQueries()) body += k + "=" + v + ";";
    w.setBody(body);
  });
  tokens += server->addRoute(HttpMethod::PUT, "/api/echo", [](const rest::Request& r, rest::Response& w) {
    if (r.getBody().find("fail") != std::string::npos) throw Exception(HttpStatus::BAD_REQUEST, "Bad body");
    w.addHeader("Content-Type", "application/json");
    w.setBody(r.getBody());
  });
  tokens += server->addRoute(HttpMethod::GET, "/api/broadcast", [&texts](const rest::Request& r, rest::Response& w) {
    const auto it = r.getQueries().find("m");
    if (it == r.getQueries().end()) throw Exception(HttpStatus::BAD_REQUEST, "m missing");
    std::lock_guard<std::mutex> lock(texts.mutex);
    for (EchoReader* reader : texts.readers) reader->post(it->second);
    w.setBody(std::to_string(texts.readers.size()));
  });
  if (argc > 1) tokens += server->addDirectory("/", argv[1]);
  tokens += server->addTextWebsocket(
      "/ws/text", [&texts](websocket::Writer& w) { return std::make_unique<EchoReader>(w, &texts, "echo:"); }, 0);
  tokens += server->addBinaryWebsocket(
      "/ws/binary", [](websocket::Writer& w) { return std::make_unique<EchoReader>(w, nullptr, ""); }, 0);
  tokens += server->addTextWebsocket(
      "/ws/limited", [](websocket::Writer& w) { return std::make_unique<EchoReader>(w, nullptr, "limited:"); }, 2);
  tokens += server->addTextWebsocket(
      "/ws/crowded", [](websocket::Writer& w) { return std::make_unique<EchoReader>(w, nullptr, "crowded:"); }, 64);
  server->start();
  std::cout << server->port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
