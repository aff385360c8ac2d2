#pragma once
// The read-mostly commands of the page's start and of its settings and
// history views: settings, the default replay folder, history pages,
// statistics and the active lobby. All run inline: each is one snapshot,
// one settings update or one ledger query.

#include "commands/arguments.h"
#include "commands/table.h"

namespace tarvex::commands {

Outcome get_config(const Context& ctx, NoArgs);
Outcome set_config(const Context& ctx, ConfigArg arg);
Outcome get_default_replay_directory(const Context& ctx, NoArgs);
Outcome get_upload_history(const Context& ctx, QueryArg arg);
Outcome get_upload_stats(const Context& ctx, NoArgs);
Outcome get_active_lobby(const Context& ctx, NoArgs);
Outcome get_watcher_status(const Context& ctx, NoArgs);

}  // namespace tarvex::commands
