/*
 * Builds the HTTP or HTTPS server: opens the data store, picks TLS when a certificate is
 * configured, installs a fixed thread pool and I/O timeouts, and binds the port. It then mounts
 * the Connect service, the git endpoint and the release files. A pre-routing hook records each
 * request's start time in a thread-local, and the logger turns it into a duration. `run` then
 * listens on the socket that was already bound.
 */
#include "http_server.h"

#include <chrono>

#include <fmt/format.h>

#include "log.h"
#include "releases.h"
#include "vaults.h"

namespace oakhoard::server {
namespace {

// Every request is handled from header to last byte on one worker thread, so the
// start time can wait there for the log line.
thread_local std::chrono::steady_clock::time_point requestStart{};

// Worker threads may wait on a slow client for this long per read or write.
constexpr time_t kIOTimeoutSeconds = 60;

}  // namespace

HttpServer::~HttpServer() = default;

Result<std::unique_ptr<HttpServer>> HttpServer::create(const ServerConfig& config) {
  std::unique_ptr<HttpServer> self(new HttpServer());
  self->config_ = config;
  DataLayout layout{config.dataDir};
  OAK_TRY_ASSIGN(self->store_, "", openData(layout));

  // A certificate path turns TLS on; an empty key path is passed through as it is.
  if (!config.tlsCert.empty()) {
    auto tls = std::make_unique<httplib::SSLServer>(config.tlsCert.c_str(), config.tlsKey.c_str());
    if (!tls->is_valid())
      return fail(fmt::format("tls: cannot load certificate {} and key {}", config.tlsCert, config.tlsKey));
    self->http_ = std::move(tls);
  } else {
    self->http_ = std::make_unique<httplib::Server>();
  }
  httplib::Server& http = *self->http_;
  int threads = config.threads;
  // Each listen gets a pool of `config.threads` workers.
  http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
  http.set_read_timeout(kIOTimeoutSeconds);
  http.set_write_timeout(kIOTimeoutSeconds);

  // Port 0 lets the system choose a free port, and the actual number is stored.
  if (config.port == 0) {
    self->port_ = http.bind_to_any_port(config.address);
  } else {
    // A failed bind sets the port to -1, which the next check reports as an error.
    self->port_ = http.bind_to_port(config.address, config.port) ? config.port : -1;
  }
  if (self->port_ <= 0) return fail(fmt::format("listen: cannot bind {} port {}", config.address, config.port));

  // The RPC context is filled only after binding, because the default public URL needs the real
  // port.
  self->rpc_.store = self->store_.get();
  self->rpc_.layout = layout;
  self->rpc_.publicURL = config.publicURL.empty() ? defaultPublicURL(config, self->port_) : config.publicURL;
  self->rpc_.openRegistration = config.openRegistration;
  self->service_ = std::make_unique<ConnectService>(makeOakhoardService(self->rpc_));
  self->service_->mount(http);
  self->git_ = std::make_unique<GitEndpoint>(*self->store_, layout, config.dataDir + "/git-http-backend.log");
  self->git_->mount(http);
  mountReleases(http, config.releasesDir, self->rpc_.publicURL);

  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    requestStart = std::chrono::steady_clock::now();
    // Returning Unhandled lets normal routing go on after the start time is recorded.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Only method, path (never the query), status and duration: no header or body can
  // carry a secret into the log.
  http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    long long ms = 0;
    // A zero start means the pre-routing hook did not run for this request on this thread, so the
    // line reports 0ms.
    if (requestStart != std::chrono::steady_clock::time_point{}) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - requestStart)
               .count();
    }
    // The start is reset so a later log line on this thread that skipped pre-routing does not use
    // a stale time.
    requestStart = {};
    logf("http: {} {} {} {}ms", req.method.empty() ? "-" : req.method, req.path.empty() ? "-" : req.path, res.status,
         ms);
  });
  return self;
}

std::string HttpServer::listenURL() const {
  // An address containing ':' is taken to be IPv6 and is wrapped in brackets for the URL.
  std::string host = config_.address.find(':') != std::string::npos ? "[" + config_.address + "]" : config_.address;
  return fmt::format("{}://{}:{}", config_.tlsCert.empty() ? "http" : "https", host, port_);
}

Status HttpServer::run() {
  if (!http_->listen_after_bind()) return fail("listen: the server stopped with an error");
  return {};
}

void HttpServer::stop() { http_->stop(); }

}  // namespace oakhoard::server
