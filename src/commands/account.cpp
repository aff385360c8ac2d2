/*
 * Three page commands, each forwarding to one service operation and returning its result as JSON,
 * or its error text unchanged. Only get_account_status also writes to the shared state, and
 * afterwards it may refresh the owner-toon filter.
 */
#include "commands/account.h"

#include <system_error>

#include "settings.h"
#include "state.h"
#include "tarvex_api.h"

namespace tarvex::commands {

namespace fs = std::filesystem;

namespace {
constexpr const char* kNoService = "The service client is not ready";
}  // namespace

rt::Task<Outcome> get_account_status(Context ctx, NoArgs) {
  auto service = ctx.service();
  auto state = ctx.app_state();
  // Both the service and the shared state are needed; if either is missing, the same not-ready
  // text is returned.
  if (!service || !state) co_return std::unexpected(kNoService);
  auto job = service->fetch_account_status();
  auto status = co_await std::move(job);
  if (!status) co_return std::unexpected(std::move(status.error()));
  state->set_account_status(*status);

  // After storing, so that the refresh counts the claims just fetched.
  if (auto settings = ctx.settings(); settings && ctx.hooks->refresh_owner_toon_filter) {
    auto folder = effective_replay_directory(settings->get());
    std::error_code ec;
    // The error_code form of the check means an unreadable folder just skips the refresh, as do
    // absent settings or an absent hook.
    if (folder && fs::is_directory(*folder, ec)) ctx.hooks->refresh_owner_toon_filter(*ctx.shell, *folder);
  }
  co_return to_json(*status);
}

rt::Task<Outcome> start_account_pairing(Context ctx, NoArgs) {
  auto service = ctx.service();
  if (!service) co_return std::unexpected(kNoService);
  auto job = service->start_pairing();
  auto pairing = co_await std::move(job);
  if (!pairing) co_return std::unexpected(std::move(pairing.error()));
  co_return to_json(*pairing);
}

rt::Task<Outcome> unpair_account(Context ctx, NoArgs) {
  auto service = ctx.service();
  if (!service) co_return std::unexpected(kNoService);
  auto job = service->disconnect_account();
  auto done = co_await std::move(job);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Success carries no data, so the page receives JSON null.
  co_return json::Value(nullptr);
}

}  // namespace tarvex::commands
