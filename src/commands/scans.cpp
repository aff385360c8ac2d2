/*
 * Answers the cancel command with the AppState's cancel result, or rejects when no AppState is
 * registered.
 */
#include "commands/scans.h"

#include "state.h"

namespace tarvex::commands {

Outcome cancel_scan(const Context& ctx, NoArgs) {
  auto state = ctx.app_state();
  if (!state) return std::unexpected("The application is not ready");
  return json::Value(state->cancel_scan());
}

}  // namespace tarvex::commands
