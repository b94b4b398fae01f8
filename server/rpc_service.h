// OakhoardService: the three unary procedures Register, ExchangeToken and
// ListSnapshots, answered from the store.
//
// The procedures run on the HTTP server's threads, several at once; the Store
// serialises its own access and nothing else is shared.
#pragma once

#include <string>

#include "connect.h"
#include "store.h"
#include "vaults.h"

namespace oakhoard::server {

struct RpcContext {
  Store* store = nullptr;
  DataLayout layout;
  std::string publicURL;  // scheme, host and port (and path), no trailing "/"
  bool openRegistration = false;
};

// The vault's git address as clients are told it.
std::string gitURL(const std::string& publicURL, const std::string& vaultID);

// A ConnectService for "oakhoard.v1.OakhoardService" over `ctx`, which must outlive it.
ConnectService makeOakhoardService(const RpcContext& ctx);

}  // namespace oakhoard::server
