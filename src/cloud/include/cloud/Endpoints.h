#pragma once
// Where the cloud services are reached (a host table per region, test overrides from the
// environment), which root certificate their TLS connections trust, the one cached channel per
// service, call contexts and connection probes.

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <string>

#include "cloud/zc.h"

namespace zc {

enum class Service { Authentication = 0, Calculation = 1, Blob = 2, Log = 3, Depot = 4 };

void set_region(ZC_REGION region);
ZC_REGION get_region();
// The host of a service in the current region's table.
const std::string& service_endpoint(Service service);

// The host in force: the environment's override when set, else the table's entry. Each override is
// read once per process, on first use.
const std::string& auth_host();
const std::string& calc_host();
const std::string& blob_host();
const std::string& log_host();
const std::string& depot_host();
bool auth_host_overriden();

// The root certificate in force: "ZOLVA_CA_OVERRIDE" when set, else the library's own.
std::string zolva_ca();
bool use_insecure();
std::shared_ptr<grpc::Channel> create_channel_for_host(const std::string& host, bool insecure);

// The cached channel of a service, built on first use. Callers keep their copy for the length of
// their operation, so a reset never pulls a channel from under a running call.
std::shared_ptr<grpc::Channel> auth_channel();
std::shared_ptr<grpc::Channel> calc_channel();
std::shared_ptr<grpc::Channel> log_channel();
std::shared_ptr<grpc::Channel> blob_channel();
void auth_channel_reset();
void calc_channel_reset();
void log_channel_reset();
void blob_channel_reset();
void reset_channels();

// A call's context, known to cancel_calls() from its making until it goes.
struct CallRelease {
  void operator()(grpc::ClientContext* context) const;
};
using CallContext = std::unique_ptr<grpc::ClientContext, CallRelease>;

// Wait-for-ready and a deadline 15000 ms ahead: the context of every authentication call.
CallContext context_with_deadline();
// Wait-for-ready, a deadline timeout_ms ahead when positive, and the "authtoken" metadata entry
// when token is given.
CallContext context_with_token(int timeout_ms, const std::string* token);
// Cancels every call in flight and every later one (zc_cancel_calls).
void cancel_calls();

// Whether the service's channel becomes ready within timeout_ms.
bool auth_check_connection(int timeout_ms);
bool log_check_connection(int timeout_ms);
bool calc_check_connection(int timeout_ms);

}  // namespace zc
