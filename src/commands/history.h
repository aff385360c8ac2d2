#pragma once
// Bulk changes of the upload history: forgetting everything (then scanning
// the replay folder again), and forgetting the failed uploads so that a scan
// tries them again.

#include "commands/arguments.h"
#include "commands/table.h"

namespace tarvex::commands {

// Inline: cancels the running scan, empties the ledger, announces it and
// starts a rescan of an existing replay folder in the background.
Outcome clear_upload_history(const Context& ctx, NoArgs);

// Task: lifts the daily-quota block and the service's marks on this install,
// deletes the failed rows and scans the replay folder.
rt::Task<Outcome> retry_failed_uploads(Context ctx, NoArgs);

}  // namespace tarvex::commands
