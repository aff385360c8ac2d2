#pragma once

namespace quarn_replay {
const char* package_version();
}  // namespace quarn_replay
