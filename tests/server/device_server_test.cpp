/*
 * Exercises the whole device server, gRPC, HTTP and SSDP announcers together, inside a private
 * network namespace with two addresses. The test feeds a list of addresses that the server's
 * background job reads at an interval, and then judges the job by its log records, its ports, the
 * multicast notices and real client calls. The job brings up the gRPC server, then the HTTP
 * server, then one announcer per address. Most tests wait for an expected log record or number of
 * reads before they assert, since all the work happens on the job's thread.
 */
#include "server/DeviceServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "NetNamespace.h"
#include "UdpSocket.h"
#include "server/GrpcServer.h"
#include "server/http/Server.h"
#include "support/TestSupport.h"
#include "zio/parameter/parameter_service.grpc.pb.h"

using namespace std::chrono_literals;
using servertest::ipTool;
using servertest::shell;
using servertest::UdpSocket;
using testsupport::eventually;

namespace {

// What a client at addr:port sees of the gRPC server: UNIMPLEMENTED from the bare service when it
// serves, UNAVAILABLE when nothing does.
grpc::StatusCode callIds(const std::string& address, int port) {
  auto channel = grpc::CreateChannel(address + ":" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = zio::parameter::Parameter::NewStub(channel);
  grpc::ClientContext context;
  // Bounds the call, so a server that accepts but does not answer fails the test instead of
  // hanging it.
  context.set_deadline(std::chrono::system_clock::now() + 3s);
  zio::parameter::Ids ids;
  return stub->GetParameterIds(&context, zio::parameter::ParamVoid(), &ids).error_code();
}

// The address list the job reads, changed by the test.
class Addresses {
 public:
  void set(std::vector<std::string> list) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_list = std::move(list);
  }
  std::vector<std::string> read() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counted before the possible throw, so tests can wait for reads that fail too. The lock
    // covers list and count together, as the job reads on its own thread.
    ++m_reads;
    if (m_list.empty()) throw std::runtime_error("no interface address found");
    return m_list;
  }
  int reads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_list;
  int m_reads = 0;
};

// A private network with va 10.77.0.1 and vb 10.77.0.2, an SSDP listener joined on both, and a
// device server whose address list the test sets.
class DeviceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before any thread is started, since only threads begun afterwards inherit the
    // namespace. When the namespace cannot be entered the macro returns from here and the test is
    // skipped.
    ZHP_ENTER_PRIVATE_NETWORK();
    servertest::addVethPair();
    m_listener = std::make_unique<UdpSocket>();
    m_listener->bind("0.0.0.0", 1900);
    // Membership belongs to an interface, so one join for each end is needed to hear the
    // announcers of both addresses.
    m_listener->join("239.255.255.250", "10.77.0.1");
    m_listener->join("239.255.255.250", "10.77.0.2");
  }

  std::unique_ptr<endpoint::Server> start(bool announce = true, std::uint16_t grpcPort = 0, std::uint16_t httpPort = 0,
                                          std::chrono::milliseconds readInterval = 300ms) {
    endpoint::ServerOptions options;
    // The callbacks refer to the fixture, so the returned server must be destroyed before it; the
    // tests keep it in a local variable, which sees to that.
    options.addresses = [this] { return m_addresses.read(); };
    options.readInterval = readInterval;
    return endpoint::createServer(
        [this] {
          ++m_infoCalls;
          services::HttpServer::DeviceInformation info;
          info.name = "Test";
          info.unique_device_identifier = "6f1c2a4e-0000";
          return info;
        },
        {std::make_shared<zio::parameter::Parameter::Service>()}, announce, grpcPort, httpPort, options);
  }

  // Counts log records that begin with the prefix. A restart leaves a further "Started" record, so
  // an unchanged count is the proof that nothing restarted; a prefix that ends before the address
  // counts the announcers of all addresses.
  int started(const std::string& prefix) {
    int n = 0;
    for (const auto& e : m_log.events())
      if (e.message.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // The LOCATION of every NOTIFY that arrives within the limit, with its NTS.
  std::vector<std::string> notices(std::chrono::milliseconds limit) {
    std::vector<std::string> found;
    for (const auto& text : m_listener->notifications(limit)) {
      // Cuts out what lies between "NTS: " (5 characters) and the end of its line, as in
      // "ssdp:alive".
      const auto nts =
          text.substr(text.find("NTS: ") + 5, text.find("\r\n", text.find("NTS: ")) - text.find("NTS: ") - 5);
      const auto at = text.find("LOCATION: ");
      // A goodbye carries no LOCATION and yields the NTS alone. Otherwise the 10 characters of
      // "LOCATION: " are skipped and the URL is added after a space.
      found.push_back(nts +
                      (at == std::string::npos ? "" : " " + text.substr(at + 10, text.find("\r\n", at) - at - 10)));
    }
    return found;
  }

  testsupport::LogCapture m_log{zolva::log::INFO};
  Addresses m_addresses;
  std::atomic<int> m_infoCalls{0};
  std::unique_ptr<UdpSocket> m_listener;
};

TEST_F(DeviceServer, StartsEverythingAndRestartsNothingWhileTheAddressesStay) {
  m_addresses.set({"10.77.0.1", "10.77.0.2"});
  auto server = start();
  // Announcers start last, so two of these records mean that both servers are up and their ports
  // can be read.
  ASSERT_TRUE(eventually([&] { return started("Started upnp service for ip: ") == 2; }));
  const int grpcPort = server->port();
  const int httpPort = server->http_port();
  ASSERT_GT(grpcPort, 0);
  ASSERT_GT(httpPort, 0);
  EXPECT_EQ(callIds("10.77.0.1", grpcPort), grpc::StatusCode::UNIMPLEMENTED);
  const auto alive = notices(1000ms);
  // One notice per address, in list order, each naming the HTTP port under the address it
  // announces.
  EXPECT_EQ(alive,
            (std::vector<std::string>{"ssdp:alive http://10.77.0.1:" + std::to_string(httpPort) + "/Device.xml",
                                      "ssdp:alive http://10.77.0.2:" + std::to_string(httpPort) + "/Device.xml"}));
  EXPECT_TRUE(
      m_log.has(zolva::log::INFO, "Started gRPC server on port " + std::to_string(grpcPort), "runChangedIpJob"));
  EXPECT_TRUE(m_log.has(zolva::log::INFO, "Started upnp service for ip: 10.77.0.2", "startUpnpService"));

  const int reads = m_addresses.reads();
  // Three further reads of the same list give the job several chances to restart something by
  // mistake.
  ASSERT_TRUE(eventually([&] { return m_addresses.reads() >= reads + 3; }));
  EXPECT_EQ(started("Started gRPC server"), 1);
  EXPECT_EQ(started("Started http server"), 1);
  EXPECT_EQ(server->port(), grpcPort);
  // The greetings were consumed above, so any notice here would come from a restarted announcer.
  EXPECT_TRUE(notices(300ms).empty());
  EXPECT_EQ(servertest::statusLine(servertest::get(static_cast<std::uint16_t>(httpPort), "/Device.xml")),
            "HTTP/1.0 200 OK");
}

TEST_F(DeviceServer, RestartsEverythingWhenTheListChangesEvenInOrderOnly) {
  m_addresses.set({"10.77.0.1"});
  auto server = start();
  ASSERT_TRUE(eventually([&] { return started("Started upnp service") == 1; }));
  // Takes the first greeting off the socket, so that the next collection begins with the goodbye.
  notices(300ms);
  m_addresses.set({"10.77.0.2", "10.77.0.1"});
  // One start from before plus two for the new list.
  ASSERT_TRUE(eventually([&] { return started("Started upnp service") == 3; }));
  EXPECT_EQ(started("Started gRPC server"), 2);
  // Read only after the restart: with port 0 requested, the new HTTP server may be given another
  // port.
  const auto http = std::to_string(server->http_port());
  // The old announcer says goodbye before the new ones say hello, in address order.
  EXPECT_EQ(notices(1000ms),
            (std::vector<std::string>{"ssdp:byebye", "ssdp:alive http://10.77.0.2:" + http + "/Device.xml",
                                      "ssdp:alive http://10.77.0.1:" + http + "/Device.xml"}));
  // The same two addresses in the other order count as a change, and the gRPC server starts a
  // third time.
  m_addresses.set({"10.77.0.1", "10.77.0.2"});
  ASSERT_TRUE(eventually([&] { return started("Started gRPC server") == 3; }));
  EXPECT_TRUE(eventually([&] { return server->port() > 0; }));
}

TEST_F(DeviceServer, KeepsRunningWhenTheAddressesVanishAndRestartsWhenTheyReturn) {
  m_addresses.set({"10.77.0.1"});
  auto server = start();
  ASSERT_TRUE(eventually([&] { return started("Started upnp service") == 1; }));
  const int grpcPort = server->port();
  // An empty list makes the read throw, which is how the job learns of the loss. It keeps what it
  // has running.
  m_addresses.set({});
  const int readsBefore = m_addresses.reads();
  ASSERT_TRUE(eventually([&] { return m_addresses.reads() >= readsBefore + 3; }));
  EXPECT_EQ(server->port(), grpcPort);
  EXPECT_EQ(callIds("10.77.0.1", grpcPort), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(started("Started gRPC server"), 1);
  m_addresses.set({"10.77.0.1"});  // the same address as before: everything restarts
  // The loss is remembered, so the return of the very same address is not taken for an unchanged
  // list: the count goes from one to two.
  ASSERT_TRUE(eventually([&] { return started("Started upnp service") == 2; }));
  EXPECT_EQ(started("Started gRPC server"), 2);
  EXPECT_TRUE(m_log.has(zolva::log::INFO, "Interface addresses found again: 1", "runChangedIpJob"));
  // The loss is logged once however many reads it lasts, and again when it happens again.
  EXPECT_EQ(m_log.count(zolva::log::ERROR, "Error: no interface address found"), 1);
  // The recovery in between has reset the logging, so this second loss gives a second record.
  m_addresses.set({});
  ASSERT_TRUE(eventually([&] { return m_log.count(zolva::log::ERROR, "Error: no interface address found") == 2; }));
}

// While every descriptor of the process is taken, the machine's interface list cannot be read:
// that tells nothing about the addresses, so nothing restarts, and the gRPC server keeps its port
// and serves once descriptors are free again.
TEST_F(DeviceServer, AnUnreadableInterfaceListRestartsNothing) {
  endpoint::ServerOptions options;  // the machine's own interfaces: va and vb
  options.readInterval = 300ms;
  auto server = endpoint::createServer(
      [] {
        services::HttpServer::DeviceInformation info;
        info.unique_device_identifier = "6f1c2a4e-0000";
        return info;
      },
      {std::make_shared<zio::parameter::Parameter::Service>()}, false, 0, 0, options);
  // Both servers must be up before the descriptors run out, or they could not open their sockets.
  ASSERT_TRUE(eventually([&] { return server->port() > 0 && server->http_port() > 0; }));
  const int grpcPort = server->port();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowered so that the loop below stays short where the limit is very high; it is never raised
  // above the current one.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Duplicates standard input until the system refuses. Descriptors that were already open take
  // part of the limit, so the refusal comes before the loop's own bound.
  for (rlim_t i = 0; i < low.rlim_cur; ++i) {
    const int fd = ::dup(0);
    if (fd < 0) break;
    held.push_back(fd);
  }
  std::this_thread::sleep_for(1200ms);  // some reads of the list fail meanwhile
  // Nothing between taking and releasing the descriptors can leave the test early, so they are
  // given back whatever the server did.
  for (int fd : held) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // This record appears only after a failed read, so it also proves that the shortage reached the
  // job. The 2 stands for va and vb.
  ASSERT_TRUE(
      eventually([&] { return m_log.has(zolva::log::INFO, "Interface addresses found again: 2", "runChangedIpJob"); }));
  std::this_thread::sleep_for(700ms);  // two more reads

  // Unlike an address list that was found empty, a list that could not be read must not cause a
  // restart once it is readable again.
  EXPECT_EQ(started("Started gRPC server"), 1);
  EXPECT_EQ(server->port(), grpcPort);
  EXPECT_EQ(callIds("10.77.0.1", grpcPort), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(DeviceServer, StartsNothingWithoutAnAddress) {
  const auto began = std::chrono::steady_clock::now();
  auto server = start();
  // The first read comes at once and the next two after 300 ms each, so the third is due at about
  // 600 ms; the bound of 590 ms below leaves a little slack.
  ASSERT_TRUE(eventually([&] { return m_addresses.reads() >= 3; }));
  EXPECT_EQ(server->port(), 0);
  EXPECT_EQ(server->http_port(), 0);
  // Reads keep their interval, and a lasting loss is one record, not one per read.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 590ms);
  EXPECT_EQ(m_log.count(zolva::log::ERROR, "Error: no interface address found"), 1);
  // The job has been retrying all along, so an address that turns up later is enough to start
  // everything.
  m_addresses.set({"10.77.0.1"});
  EXPECT_TRUE(eventually([&] { return server->port() > 0 && started("Started upnp service") == 1; }));
}

// Between two reads of the addresses the job's thread sleeps: it is not woken to look at anything
// else, and its destruction still wakes it at once.
TEST_F(DeviceServer, BetweenReadsTheJobSleepsUntilItIsStopped) {
  // Each thread of the process has a directory here named after its id.
  const auto threads = [] {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
      ids.insert(entry.path().filename().string());
    return ids;
  };
  // Taken before the server exists, so that the one new id afterwards is the job's thread.
  const auto before = threads();
  auto server = start(true, 0, 0, 10s);  // no address: nothing but the job runs
  // Waits until the only read due in the next 10 s is done; what follows is pure sleep.
  ASSERT_TRUE(eventually([&] { return m_addresses.reads() == 1; }));
  std::vector<std::string> job;
  for (const auto& id : threads())
    if (!before.count(id)) job.push_back(id);
  ASSERT_EQ(job.size(), 1u);
  const auto switches = [&] {
    const std::string status = testsupport::readText("/proc/self/task/" + job[0] + "/status");
    long total = 0;
    // The first key is also the tail of the second, but the kernel prints the voluntary line
    // first, so each search finds its own line.
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      const auto at = status.find(key);
      if (at != std::string::npos) total += std::stol(status.substr(at + std::strlen(key)));
    }
    return total;
  };
  const long asleep = switches();
  std::this_thread::sleep_for(1s);
  // A thread that polled, say every 100 ms, would add about ten switches in this second. The
  // allowance of two covers the thread still settling into its sleep.
  EXPECT_LE(switches() - asleep, 2) << "the job's thread woke while nothing was due";
  const auto began = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // not the 10 s to the next read
  // Being woken to stop does not lead to one more read.
  EXPECT_EQ(m_addresses.reads(), 1);
}

TEST_F(DeviceServer, WithoutAnnouncingNeverAsksForTheRecord) {
  m_addresses.set({"10.77.0.1", "10.77.0.2"});
  auto server = start(false);
  ASSERT_TRUE(eventually([&] { return server->http_port() > 0; }));
  // Long enough for two more reads at 300 ms, in which an announcer or a request for the record
  // would show.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(m_infoCalls, 0);
  EXPECT_EQ(started("Started upnp service"), 0);
  EXPECT_TRUE(notices(300ms).empty());
}

TEST_F(DeviceServer, RetriesAFailedAnnouncerAloneAndKeepsTheServers) {
  m_addresses.set({"10.77.0.1", "10.77.9.9"});  // 10.77.9.9 is on no interface yet
  auto server = start();
  ASSERT_TRUE(eventually([&] { return started("Started upnp service for ip: 10.77.0.1") == 1; }));
  // The announcer for the absent address fails while setting a socket option, and its error record
  // shows that it was tried.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : m_log.events())
      if (e.level == zolva::log::ERROR && e.message.rfind("Error: set_option", 0) == 0) return true;
    return false;
  }));
  const int grpcPort = server->port();
  const int httpPort = server->http_port();
  // Gives va the missing address. The list itself stays the same, so the start that follows is a
  // retry and not a reaction to a change.
  shell(ipTool() + " addr add 10.77.9.9/24 dev va");
  ASSERT_TRUE(eventually([&] { return started("Started upnp service for ip: 10.77.9.9") == 1; }));
  EXPECT_EQ(started("Started gRPC server"), 1);
  EXPECT_EQ(started("Started http server"), 1);
  // The announcer that worked from the beginning is left alone while the other is retried.
  EXPECT_EQ(started("Started upnp service for ip: 10.77.0.1"), 1);
  EXPECT_EQ(server->port(), grpcPort);
  EXPECT_EQ(server->http_port(), httpPort);
}

TEST_F(DeviceServer, ReportsATakenGrpcPortAndStartsOnceItIsFree) {
  // A gRPC server of its own takes a free port, which the device server is then told to use.
  auto holder = services::createServer({std::make_shared<zio::parameter::Parameter::Service>()}, 0, false);
  ASSERT_TRUE(holder);
  const auto port = static_cast<std::uint16_t>(holder->port());
  m_addresses.set({"10.77.0.1"});
  auto server = start(true, port);
  ASSERT_TRUE(eventually([&] { return m_log.count(zolva::log::ERROR, "Error: Failed to start gRPC server") >= 1; }));
  EXPECT_EQ(server->port(), 0);
  // The gRPC server comes first in the order of starting, so its failure holds back the
  // announcers.
  EXPECT_EQ(started("Started upnp service"), 0);
  holder.reset();
  // Once the holder is gone, a later attempt succeeds on the requested port with the address list
  // unchanged.
  ASSERT_TRUE(eventually([&] { return server->port() == port; }));
  EXPECT_TRUE(eventually([&] { return started("Started upnp service") == 1; }));
}

TEST_F(DeviceServer, RetriesATakenHttpPortWithoutMovingTheGrpcServer) {
  // Bound to all addresses, so the device server cannot have this port on any of them.
  auto holder = http::server::create("0.0.0.0", 0);
  const auto httpPort = http::server::get_port(*holder);
  m_addresses.set({"10.77.0.1"});
  auto server = start(true, 0, httpPort);
  ASSERT_TRUE(eventually([&] { return m_log.count(zolva::log::ERROR, "Error: bind: Address already in use") >= 1; }));
  // Already above zero while HTTP is failing: the gRPC server is started first and stays up
  // through the retries.
  const int grpcPort = server->port();
  EXPECT_GT(grpcPort, 0);
  holder.reset();
  ASSERT_TRUE(eventually([&] { return started("Started upnp service") == 1; }));
  EXPECT_EQ(server->http_port(), httpPort);
  // The same port and a single start record show that only the HTTP part was tried again.
  EXPECT_EQ(server->port(), grpcPort);
  EXPECT_EQ(started("Started gRPC server"), 1);
}

TEST_F(DeviceServer, DestructionStopsEverythingPromptly) {
  m_addresses.set({"10.77.0.1", "10.77.0.2"});
  auto server = start();
  ASSERT_TRUE(eventually([&] { return started("Started upnp service") == 2; }));
  // Clears the greetings, so that only goodbyes can be collected after the destruction.
  notices(300ms);
  const int grpcPort = server->port();
  // Kept now, because the server object can no longer be asked once it is destroyed.
  const auto httpPort = static_cast<std::uint16_t>(server->http_port());
  const auto began = std::chrono::steady_clock::now();
  server.reset();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 2s);  // the job wakes at once; the figure itself is measured, not asserted tightly
  RecordProperty("teardown_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // One goodbye from each announcer. They were sent during the destruction and have been waiting
  // in the listener's socket since.
  EXPECT_EQ(notices(500ms), (std::vector<std::string>{"ssdp:byebye", "ssdp:byebye"}));
  EXPECT_EQ(callIds("10.77.0.1", grpcPort), grpc::StatusCode::UNAVAILABLE);
  // Nothing listens on the port any more, so the client cannot connect and its constructor throws.
  EXPECT_THROW(servertest::LoopbackClient(httpPort, "127.0.0.1"), std::runtime_error);
}

TEST_F(DeviceServer, ReadsTheMachinesInterfacesByDefault) {
  // Without options the addresses come from the machine, here the private namespace, so the test
  // never sets its own list.
  auto server = endpoint::createServer([] { return services::HttpServer::DeviceInformation(); },
                                       {std::make_shared<zio::parameter::Parameter::Service>()}, false, 0, 0);
  ASSERT_TRUE(eventually([&] { return server->port() > 0; }));
  // Called through the second address, which the test never named to the server.
  EXPECT_EQ(callIds("10.77.0.2", server->port()), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(DeviceServer, TwoServersInOneProcessGetDifferentGrpcPorts) {
  m_addresses.set({"10.77.0.1"});
  auto a = start(false);
  auto b = start(false);
  ASSERT_TRUE(eventually([&] { return a->port() > 0 && b->port() > 0; }));
  // Both asked for port 0 and both run at the same time, so the system has to give each its own
  // port.
  EXPECT_NE(a->port(), b->port());
}

}  // namespace
