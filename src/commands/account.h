#pragma once
// The service account this installation is paired with: its status, a new
// pairing, and unpairing. Tasks: each waits for one operation of the
// service interface (the mock service in dry-run mode), whose error text
// goes back to the page unchanged.

#include "commands/arguments.h"
#include "commands/table.h"

namespace tarvex::commands {

// Caches the answer in the shared state and, when the effective replay
// folder exists, refreshes the owner-toon filter so that it counts the
// account's claimed toons and limit. A failure keeps the cached record.
rt::Task<Outcome> get_account_status(Context ctx, NoArgs);
rt::Task<Outcome> start_account_pairing(Context ctx, NoArgs);
// The cached status stays until the next successful get_account_status.
rt::Task<Outcome> unpair_account(Context ctx, NoArgs);

}  // namespace tarvex::commands
