/*
 * Builds the Connect service that answers Register, ExchangeToken and ListSnapshots from the
 * store, each handler capturing the shared RpcContext by reference. Failures of the store or of
 * vault creation are logged with their details and reach the client as a bare internal error,
 * while refused credentials and closed registration get their own codes and short messages.
 */
#include "rpc_service.h"

#include "log.h"
#include "oakhoard/v1/oakhoard.pb.h"

namespace oakhoard::server {
namespace {

// A failure of the service itself: logged here, at the top of the request, and
// answered without its details.
RpcError internalError(std::string_view procedure, const Error& error) {
  // Logged here because the client is told only "internal error".
  logf("rpc: {}: {}", procedure, error.text);
  return RpcError{connectCode::internal, "internal error"};
}

}  // namespace

std::string gitURL(const std::string& publicURL, const std::string& vaultID) {
  return publicURL + "/git/" + vaultID;
}

ConnectService makeOakhoardService(const RpcContext& ctx) {
  ConnectService service("oakhoard.v1.OakhoardService");

  service.add<v1::RegisterRequest, v1::RegisterResponse>(
      "Register", [&ctx](const v1::RegisterRequest&) -> RpcResult<v1::RegisterResponse> {
        // Checked before anything is created, so with registration closed Register never touches
        // the store.
        if (!ctx.openRegistration)
          return std::unexpected(RpcError{connectCode::permissionDenied, "registration is closed on this server"});
        auto vault = createVault(*ctx.store, ctx.layout);
        if (!vault) return std::unexpected(internalError("Register", vault.error()));
        logf("rpc: Register: created vault {}", vault->vaultID);
        v1::RegisterResponse resp;
        resp.set_vault_id(vault->vaultID);
        resp.set_vault_key(vault->vaultKey);
        resp.set_git_url(gitURL(ctx.publicURL, vault->vaultID));
        return resp;
      });

  service.add<v1::ExchangeTokenRequest, v1::ExchangeTokenResponse>(
      "ExchangeToken", [&ctx](const v1::ExchangeTokenRequest& req) -> RpcResult<v1::ExchangeTokenResponse> {
        // Only an Error becomes internal; any outcome other than ok becomes unauthenticated with
        // one message, whatever the cause.
        auto exchanged = exchangeToken(*ctx.store, req.vault_key());
        if (!exchanged) return std::unexpected(internalError("ExchangeToken", exchanged.error()));
        if (exchanged->outcome != AuthOutcome::ok)
          return std::unexpected(RpcError{connectCode::unauthenticated, "invalid vault key"});
        v1::ExchangeTokenResponse resp;
        resp.set_vault_id(exchanged->vaultID);
        resp.set_agent_token(exchanged->agentToken);
        resp.set_git_url(gitURL(ctx.publicURL, exchanged->vaultID));
        return resp;
      });

  service.add<v1::ListSnapshotsRequest, v1::ListSnapshotsResponse>(
      "ListSnapshots", [&ctx](const v1::ListSnapshotsRequest& req) -> RpcResult<v1::ListSnapshotsResponse> {
        // The agent token is checked before the snapshots are read, so an unauthenticated caller
        // learns nothing of them.
        auto outcome = checkAgent(*ctx.store, req.vault_id(), req.agent_token());
        if (!outcome) return std::unexpected(internalError("ListSnapshots", outcome.error()));
        if (*outcome != AuthOutcome::ok)
          return std::unexpected(RpcError{connectCode::unauthenticated, "invalid vault id or agent token"});
        auto rows = ctx.store->listSnapshots(req.vault_id());
        if (!rows) return std::unexpected(internalError("ListSnapshots", rows.error()));
        v1::ListSnapshotsResponse resp;
        // Entries keep the order in which listSnapshots returns the rows.
        for (const SnapshotRow& row : *rows) {
          v1::SnapshotEntry* entry = resp.add_snapshots();
          entry->set_commit_sha(row.commitSha);
          entry->set_pushed_at(row.pushedAt);
        }
        return resp;
      });

  return service;
}

}  // namespace oakhoard::server
