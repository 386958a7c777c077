#include "cloud/Endpoints.h"

#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "cloud/Frame.h"

namespace zc {
namespace {

// The production hosts lie under the reserved ".invalid" domain: they never resolve, so nothing
// reaches the network unless the environment names the services.
const std::map<Service, std::string> global_endpoints = {
    {Service::Authentication, "auth.global.cloud.invalid"}, {Service::Calculation, "calc.global.cloud.invalid"},
    {Service::Blob, "blob.global.cloud.invalid"},           {Service::Log, "log.global.cloud.invalid"},
    {Service::Depot, "depot.global.cloud.invalid"},
};
const std::map<Service, std::string> china_endpoints = {
    {Service::Authentication, "auth.cn.cloud.invalid"}, {Service::Calculation, "calc.cn.cloud.invalid"},
    {Service::Blob, "blob.cn.cloud.invalid"},           {Service::Log, "log.cn.cloud.invalid"},
    {Service::Depot, "depot.cn.cloud.invalid"},
};

std::mutex current_region_mtx;
ZC_REGION current_region = ZC_REGION_DEFAULT;

std::string environment(const char* name, bool* set = nullptr) {
  const char* value = std::getenv(name);
  if (set) *set = value != nullptr;
  return value ? value : "";
}

const std::string& auth_host_override() {
  static const std::string host = [] {
    bool set = false;
    std::string value = environment("ZOLVA_CONNECT_AUTH_TEST_SERVER", &set);
    return set ? value : environment("ZOLVA_CONNECT_TEST_SERVER");
  }();
  return host;
}
const std::string& calc_host_override() {
  static const std::string host = environment("ZOLVA_CONNECT_CALC_TEST_SERVER");
  return host;
}
const std::string& blob_host_override() {
  static const std::string host = environment("ZOLVA_CONNECT_BLOB_TEST_SERVER");
  return host;
}
const std::string& log_host_override() {
  static const std::string host = environment("ZOLVA_CONNECT_LOG_TEST_SERVER");
  return host;
}
const std::string& depot_host_override() {
  static const std::string host = environment("ZOLVA_CONNECT_DEPOT_TEST_SERVER");
  return host;
}
const std::string& ca_cert_override() {
  static const std::string pem = environment("ZOLVA_CA_OVERRIDE");
  return pem;
}

const std::string& host_of(Service service, const std::string& override, const char* word) {
  if (!override.empty()) {
    logw(std::string("WARNING: LibZC ") + word + " server host overridden, connecting to '" + override + "'.");
    return override;
  }
  const std::string& host = service_endpoint(service);
  logd(std::string("Using default ") + word + " server '" + host + "'.");
  return host;
}

// One service's channel. Building a channel reads the host (region lock), the user agent
// (initialisation lock) and the certificate; none of that happens under the channel's own lock, so
// the only order between these locks is the one of termination: initialisation lock, then channel
// lock. A reset while a channel is being built bumps the generation, and the stale build is not
// kept. The caller builds again a few times; while resets keep coming faster than a build it takes
// the last build for its own call instead of waiting for a quiet moment that may never come.
class CachedChannel {
 public:
  std::shared_ptr<grpc::Channel> get(const std::function<std::shared_ptr<grpc::Channel>()>& build) {
    constexpr int kBuilds = 3;
    for (int attempt = 1;; ++attempt) {
      uint64_t generation;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_channel) return m_channel;
        generation = m_generation;
      }
      std::shared_ptr<grpc::Channel> built = build();
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_channel) return m_channel;
      if (generation == m_generation) {
        m_channel = std::move(built);
        return m_channel;
      }
      if (attempt == kBuilds) return built;
    }
  }
  void reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channel.reset();
    ++m_generation;
  }

 private:
  std::mutex m_mutex;
  std::shared_ptr<grpc::Channel> m_channel;
  uint64_t m_generation = 0;
};

CachedChannel current_auth_channel;
CachedChannel current_calc_channel;
CachedChannel current_log_channel;
CachedChannel current_blob_channel;

gpr_timespec deadline_after(int64_t ms) {
  return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_millis(ms, GPR_TIMESPAN));
}

bool check_connection(const std::shared_ptr<grpc::Channel>& channel, const std::string& host, int timeout_ms) {
  const gpr_timespec deadline = deadline_after(timeout_ms);
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (!channel->WaitForStateChange(state, deadline)) break;
  }
  const bool ready = channel->GetState(false) == GRPC_CHANNEL_READY;
  if (!ready) logw("Connection to '" + host + "' timed out.");
  return ready;
}

}  // namespace

void set_region(ZC_REGION region) {
  {
    std::lock_guard<std::mutex> lock(current_region_mtx);
    current_region = region;
  }
  // After the region lock is released: a channel being built takes the region lock itself.
  auth_channel_reset();
  calc_channel_reset();
  log_channel_reset();
  blob_channel_reset();
}

ZC_REGION get_region() {
  std::lock_guard<std::mutex> lock(current_region_mtx);
  return current_region;
}

const std::string& service_endpoint(Service service) {
  std::lock_guard<std::mutex> lock(current_region_mtx);
  const auto& table = current_region == ZC_REGION_CHINA ? china_endpoints : global_endpoints;
  return table.at(service);
}

const std::string& auth_host() { return host_of(Service::Authentication, auth_host_override(), "AUTH"); }
const std::string& calc_host() { return host_of(Service::Calculation, calc_host_override(), "CALC"); }
const std::string& blob_host() { return host_of(Service::Blob, blob_host_override(), "BLOB"); }
const std::string& log_host() { return host_of(Service::Log, log_host_override(), "LOG"); }
const std::string& depot_host() { return host_of(Service::Depot, depot_host_override(), "Depot"); }
bool auth_host_overriden() { return !auth_host_override().empty(); }

std::string zolva_ca() {
  if (!ca_cert_override().empty()) {
    logw("WARNING: LibZC CA cert has been overridden");
    return ca_cert_override();
  }
  return current_zolva_ca();
}

bool use_insecure() { return false; }

std::shared_ptr<grpc::Channel> create_channel_for_host(const std::string& host, bool insecure) {
  grpc::ChannelArguments arguments;
  arguments.SetUserAgentPrefix(user_agent());
  arguments.SetInt("grpc.dns_enable_srv_queries", 1);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (insecure) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = zolva_ca();
    credentials = grpc::SslCredentials(options);
  }
  return grpc::CreateCustomChannel(host, credentials, arguments);
}

std::shared_ptr<grpc::Channel> auth_channel() {
  return current_auth_channel.get([] { return create_channel_for_host(auth_host(), use_insecure()); });
}
std::shared_ptr<grpc::Channel> calc_channel() {
  return current_calc_channel.get([] { return create_channel_for_host(calc_host(), use_insecure()); });
}
std::shared_ptr<grpc::Channel> log_channel() {
  return current_log_channel.get([] { return create_channel_for_host(log_host(), use_insecure()); });
}
std::shared_ptr<grpc::Channel> blob_channel() {
  return current_blob_channel.get([] { return create_channel_for_host(blob_host(), use_insecure()); });
}
void auth_channel_reset() { current_auth_channel.reset(); }
void calc_channel_reset() { current_calc_channel.reset(); }
void log_channel_reset() { current_log_channel.reset(); }
void blob_channel_reset() { current_blob_channel.reset(); }

void reset_channels() {
  auth_channel_reset();
  calc_channel_reset();
  log_channel_reset();
  blob_channel_reset();
}

namespace {

// Every call's context while it lives, for a program's end that must not wait out a deadline.
std::mutex calls_mutex;
std::set<grpc::ClientContext*> calls;
bool calls_cancelled = false;

CallContext tracked(std::unique_ptr<grpc::ClientContext> made) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  // Before the call starts, the cancel takes effect as it starts.
  if (calls_cancelled) made->TryCancel();
  calls.insert(made.get());
  return CallContext(made.release());
}

}  // namespace

void CallRelease::operator()(grpc::ClientContext* context) const {
  {
    std::lock_guard<std::mutex> lock(calls_mutex);
    calls.erase(context);
  }
  delete context;
}

CallContext context_with_deadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_wait_for_ready(true);
  context->set_deadline(deadline_after(15000));
  return tracked(std::move(context));
}

CallContext context_with_token(int timeout_ms, const std::string* token) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_wait_for_ready(true);
  if (timeout_ms > 0) context->set_deadline(deadline_after(timeout_ms));
  if (token) context->AddMetadata("authtoken", *token);
  return tracked(std::move(context));
}

void cancel_calls() {
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls_cancelled = true;
  for (grpc::ClientContext* context : calls) context->TryCancel();
}

bool auth_check_connection(int timeout_ms) { return check_connection(auth_channel(), auth_host(), timeout_ms); }
bool log_check_connection(int timeout_ms) { return check_connection(log_channel(), log_host(), timeout_ms); }
bool calc_check_connection(int timeout_ms) { return check_connection(calc_channel(), calc_host(), timeout_ms); }

}  // namespace zc

extern "C" {

int zc_set_region(ZC_REGION region) {
  zc::set_region(region);
  return 0;
}

ZC_REGION zc_get_region(void) { return zc::get_region(); }

namespace {

// The flat probes' checks; a refused call records its failure and reports "not reachable".
bool probe(uint64_t timeout_ms, bool (*check)(int)) {
  if (!zc::is_initialized()) {
    zc::error(ZC_RESULT_NOT_READY, "library is uninitialized");
    return false;
  }
  if (timeout_ms == 0) {
    zc::error(ZC_RESULT_INVALID_ARGUMENT, "invalid timeout, timeout must be > 0");
    return false;
  }
  // Longer than the probe's 32-bit count of milliseconds is as good as the longest; a wrapped,
  // negative count would give up at once.
  return check(static_cast<int>(std::min<uint64_t>(timeout_ms, std::numeric_limits<int32_t>::max())));
}

}  // namespace

bool zc_auth_check_connection(uint64_t timeout_ms) { return probe(timeout_ms, &zc::auth_check_connection); }

bool zc_log_check_connection(uint64_t timeout_ms) { return probe(timeout_ms, &zc::log_check_connection); }

}  // extern "C"
