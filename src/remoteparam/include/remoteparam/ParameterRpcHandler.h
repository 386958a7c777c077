#pragma once
// The remote-parameter service: numeric parameters that the application publishes under integer
// ids, read and written by network clients in the parameter's own units or on a normalised scale
// (min -1, default 0, max +1), with a server stream of their changes.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zio/parameter/parameter_service.grpc.pb.h"

namespace zrpc {
class Publisher;
}  // namespace zrpc

// The client's name for its own changes: the "zio-user-agent" metadata of the call, "empty" when
// that is present but empty, "none" when it is absent.
std::string getZioUserAgent(const grpc::ServerContext* context);

class ParameterRpcHandler : public zio::parameter::Parameter::Service {
 public:
  // Notification streams open at once; further ones are answered RESOURCE_EXHAUSTED.
  static constexpr int kMaxNotificationStreams = 64;
  // Ids or values one request of the value RPCs may hold. A client names each parameter it reads or
  // sets once, and an application publishes a handful; a request beyond this is refused with
  // INVALID_ARGUMENT before any of it is looked at, so that no client holds a server thread with
  // one request.
  static constexpr int kMaxValuesPerRequest = 256;
  // Bytes a request of a value RPC may hold: kMaxValuesPerRequest values take about 5 KB. A request
  // of the calls that name one parameter or none may hold kMaxSmallRequestBytes. A larger one is
  // refused with RESOURCE_EXHAUSTED by its size alone, before any of it is parsed.
  static constexpr std::size_t kMaxValueRequestBytes = 64 * 1024;
  static constexpr std::size_t kMaxSmallRequestBytes = 4 * 1024;

  // Opens this handler's change channel (an in-process publish/subscribe address of its own).
  // Throws std::runtime_error when the channel cannot be opened.
  ParameterRpcHandler();
  ~ParameterRpcHandler() override;

  ParameterRpcHandler(const ParameterRpcHandler&) = delete;
  ParameterRpcHandler& operator=(const ParameterRpcHandler&) = delete;

  // Registers a parameter under id. `get` answers the current value in the parameter's units;
  // `set` applies a value (already rounded to the step size and limited to the range) and answers
  // whether the parameter changed. Both may be called from several server threads at once.
  // Every registration must be made before the handler serves its first call.
  // Throws std::runtime_error "Parameter id <id> already added" for an id registered already.
  void addParameter(int id, const zio::parameter::ParamInfo& info, std::function<double()> get,
                    std::function<bool(double)> set);

  // Tells every open notification stream that the ids changed, named by `origin` (cut to 128
  // bytes). Any thread may call. Throws std::runtime_error when the change cannot be published.
  void notifyChangedParameters(const std::vector<int>& ids, const std::string& origin);

  grpc::Status GetParameterIds(grpc::ServerContext* context, const zio::parameter::ParamVoid* request,
                               zio::parameter::Ids* response) override;
  grpc::Status GetParameterInfo(grpc::ServerContext* context, const zio::parameter::Id* request,
                                zio::parameter::ParamInfo* response) override;
  grpc::Status ParameterNotification(grpc::ServerContext* context, const zio::parameter::ParamVoid* request,
                                     grpc::ServerWriter<zio::parameter::ParamNotify>* writer) override;
  grpc::Status GetParameterValues(grpc::ServerContext* context, const zio::parameter::Ids* request,
                                  zio::parameter::ParamValues* response) override;
  grpc::Status SetParameterValues(grpc::ServerContext* context, const zio::parameter::ParamValues* request,
                                  zio::parameter::ParamVoid* response) override;
  grpc::Status GetParameterValuesNormalized(grpc::ServerContext* context, const zio::parameter::Ids* request,
                                            zio::parameter::ParamValues* response) override;
  grpc::Status SetParameterValuesNormalized(grpc::ServerContext* context, const zio::parameter::ParamValues* request,
                                            zio::parameter::ParamVoid* response) override;

 private:
  struct ParamEntry {
    zio::parameter::ParamInfo info;
    std::function<double()> get;
    std::function<bool(double)> set;
  };

  // Serves the unary method `name` at `index` (its place in the service) through `method` with
  // requests of at most maxBytes, measured before they are parsed.
  template <typename Request, typename Response>
  void serveBounded(int index, const char* name, std::size_t maxBytes,
                    grpc::Status (ParameterRpcHandler::*method)(grpc::ServerContext*, const Request*, Response*));
  const ParamEntry* find(int id) const;
  grpc::Status InternalGetParameterValues(const zio::parameter::Ids& request, zio::parameter::ParamValues* response);
  // Applies values that are already in the parameters' units, or, with `normalized`, on the
  // normalised scale. Every id and value is checked before the first is applied.
  grpc::Status InternalSetParameterValues(const grpc::ServerContext* context,
                                          const zio::parameter::ParamValues& request, bool normalized);
  static grpc::Status paramIdNotFound(int id);

  std::string m_pubSubUrl;
  std::map<int, ParamEntry> m_params;  // written only before serving begins, then read by any thread
  std::unique_ptr<zrpc::Publisher> m_publisher;
  std::atomic<int> m_openStreams{0};
};
