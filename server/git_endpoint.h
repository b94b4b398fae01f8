// The vaults' git remotes at /git/<vault id>: git's smart HTTP protocol served by
// `git http-backend` as a CGI child, behind HTTP basic authentication with the vault id
// and an agent token. Request bodies stream into the child and its output streams back;
// neither is held whole. Every accepted push records the commits it delivered.
//
// Handlers run on the HTTP server's threads; pushes to one vault are serialised by a
// per-vault mutex (held from the reference listing before the push to the recording
// after it), everything else runs in parallel.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "fsutil.h"
#include "store.h"
#include "vaults.h"

namespace oakhoard::server {

class GitEndpoint {
 public:
  // `store` must outlive the endpoint. git's own error output goes to `errorLog`
  // (appended; empty: discarded).
  GitEndpoint(Store& store, DataLayout layout, const std::string& errorLog);

  void mount(httplib::Server& server);

 private:
  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  std::mutex& vaultMutex(const std::string& vaultID);

  Store& store_;
  DataLayout layout_;
  UniqueFd errorLog_;
  std::mutex locksMutex_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;  // guarded by locksMutex_
};

// The user name and password of a Basic Authorization header; nothing when the header
// is missing or malformed.
struct BasicCredentials {
  std::string user, password;
};
std::optional<BasicCredentials> parseBasicAuth(const std::string& header);

}  // namespace oakhoard::server
