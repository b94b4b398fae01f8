// Unary procedures over the Connect protocol (version 1) on top of cpp-httplib: the
// proto and JSON codecs, Connect-Timeout-Ms, request size limit, gzip replies on
// request, and errors as Connect JSON bodies with the protocol's HTTP statuses.
//
// A ConnectService is filled before the server starts and only read afterwards, so
// `handle` may run on many server threads at once; it takes no locks itself.
#pragma once

#include <httplib.h>

#include "connect_code.h"

#include <google/protobuf/message.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace oakhoard::server {

struct RpcError {
  connectCode code;
  std::string message;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

// The largest request message accepted, after decompression.
inline constexpr std::size_t kMaxRequestBytes = 1u << 20;

class ConnectService {
 public:
  // `name` is the fully qualified service name ("oakhoard.v1.OakhoardService").
  explicit ConnectService(std::string name) : name_(std::move(name)) {}

  template <class Req, class Resp>
  void add(const std::string& method, std::function<RpcResult<Resp>(const Req&)> fn) {
    procedures_[method] = Procedure{
        [] { return std::unique_ptr<google::protobuf::Message>(new Req()); },
        [fn = std::move(fn)](const google::protobuf::Message& req)
            -> RpcResult<std::unique_ptr<google::protobuf::Message>> {
          auto result = fn(static_cast<const Req&>(req));
          if (!result) return std::unexpected(std::move(result).error());
          return std::unique_ptr<google::protobuf::Message>(new Resp(std::move(*result)));
        }};
  }

  // Routes POST /<service>/<method> to this service.
  void mount(httplib::Server& server) const;

  // Handles one request whose path is /<service>/<method>.
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) const;

 private:
  struct Procedure {
    std::function<std::unique_ptr<google::protobuf::Message>()> newRequest;
    std::function<RpcResult<std::unique_ptr<google::protobuf::Message>>(const google::protobuf::Message&)> call;
  };
  std::string name_;
  std::map<std::string, Procedure, std::less<>> procedures_;
};

// Writes a Connect error reply into `res`.
void writeConnectError(httplib::Response& res, connectCode code, const std::string& message);

}  // namespace oakhoard::server
