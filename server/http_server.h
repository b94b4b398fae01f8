// The HTTP(S) front of oakhoard-server: one cpp-httplib server with the Connect
// service, the git endpoint and the release endpoint mounted, a fixed pool of worker
// threads, and one log line per request outcome.
//
// `create` and `run` belong to one thread; `stop` may be called from any thread.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>

#include "connect.h"
#include "error.h"
#include "git_endpoint.h"
#include "options.h"
#include "rpc_service.h"
#include "store.h"

namespace oakhoard::server {

class HttpServer {
 public:
  // Opens the data folder and binds the listening socket.
  static Result<std::unique_ptr<HttpServer>> create(const ServerConfig& config);
  ~HttpServer();

  int port() const { return port_; }
  // The address actually listened on ("http://127.0.0.1:8470").
  std::string listenURL() const;
  const std::string& publicURL() const { return rpc_.publicURL; }

  // Serves until stop(); in-flight requests are finished before it returns.
  Status run();
  void stop();

 private:
  HttpServer() = default;

  ServerConfig config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<httplib::Server> http_;
  RpcContext rpc_;
  std::unique_ptr<ConnectService> service_;
  std::unique_ptr<GitEndpoint> git_;
  int port_ = 0;
};

}  // namespace oakhoard::server
