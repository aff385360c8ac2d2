/*
 * Supplies the package version as a fixed string literal.
 */
#include "quarn_replay/version.h"

namespace quarn_replay {
const char* package_version() { return "0.1.0"; }
}  // namespace quarn_replay
