#pragma once
// Stopping folder scans and upload batches. Starting a scan walks the folder
// and hands the files to the upload pipeline's scan, and comes with it.

#include "commands/arguments.h"
#include "commands/table.h"

namespace tarvex::commands {

// Cancels the latest scan or batch; true when it had not been cancelled yet
// (also when it has finished by itself since: its token is still held).
Outcome cancel_scan(const Context& ctx, NoArgs);

}  // namespace tarvex::commands
