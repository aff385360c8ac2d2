#pragma once
// The lobby scout by hand: scouting the players of a replay (the newest of
// the replay folder, or a chosen file), and looking the last lobby up again.

#include "commands/arguments.h"
#include "commands/table.h"

namespace tarvex::commands {

rt::Task<Outcome> scout_recent_replay(Context ctx, OptionalFilePathArg arg);
rt::Task<Outcome> retry_active_lobby(Context ctx, NoArgs);

}  // namespace tarvex::commands
