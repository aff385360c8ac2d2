#include "ledger/schema.h"

#include <fmt/format.h>

#include "logging.h"

namespace tarvex::ledger::schema {

const std::array<std::string_view, 3> MIGRATIONS = {
    // v1: the history, file identities and a small key/value table.
    R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE replays (
  id             INTEGER PRIMARY KEY,
  uid            TEXT NOT NULL,
  file_hash      TEXT UNIQUE,
  fingerprint    TEXT,
  file_name      TEXT NOT NULL DEFAULT '',
  status         TEXT NOT NULL,
  skip_reason    TEXT,
  message        TEXT,
  map_name       TEXT,
  game_type      TEXT,
  major_patch    TEXT,
  policy_version TEXT,
  parser_version INTEGER,
  batch_mode     INTEGER NOT NULL DEFAULT 0,
  listed         INTEGER NOT NULL DEFAULT 1,
  updated_at     TEXT NOT NULL
);
CREATE INDEX ix_replays_fp ON replays(fingerprint) WHERE fingerprint IS NOT NULL;
CREATE INDEX ix_replays_list ON replays(listed, updated_at DESC);
CREATE INDEX ix_replays_status ON replays(status, skip_reason);
CREATE TABLE known_files (
  path_key    TEXT PRIMARY KEY,
  size        INTEGER NOT NULL,
  modified_ms INTEGER NOT NULL,
  replay_id   INTEGER NOT NULL REFERENCES replays(id) ON DELETE CASCADE
);
CREATE INDEX ix_known_files_replay ON known_files(replay_id);
)sql",
    // v2: retry schedule, the service's code and the path to retry.
    R"sql(
ALTER TABLE replays ADD COLUMN next_attempt_at INTEGER;
ALTER TABLE replays ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE replays ADD COLUMN skip_code TEXT;
ALTER TABLE replays ADD COLUMN file_path TEXT;
CREATE INDEX ix_replays_next_attempt ON replays(next_attempt_at) WHERE next_attempt_at IS NOT NULL;
)sql",
    // v3: match details shown in the history.
    R"sql(
ALTER TABLE replays ADD COLUMN game_length_secs INTEGER;
ALTER TABLE replays ADD COLUMN player_hero TEXT;
ALTER TABLE replays ADD COLUMN player_winner INTEGER;
)sql",
};

std::expected<void, std::string> init_schema(Db& db) {
  if (auto r = db.exec(std::string(CONNECTION_PRAGMAS)); !r) return std::unexpected(sql_error_text(r.error()));
  auto version = query_count(db, "PRAGMA user_version");
  if (!version) return std::unexpected(sql_error_text(version.error()));

  // A version above ours (a newer program wrote it) is used as it is; a
  // negative one is left alone too.
  if (*version < 0) return {};
  for (std::int64_t n = *version + 1; n <= SCHEMA_VERSION; ++n) {
    std::string batch = fmt::format("BEGIN; {} PRAGMA user_version = {}; COMMIT;",
                                    MIGRATIONS[static_cast<std::size_t>(n - 1)], n);
    if (auto r = db.exec(batch); !r) {
      // Leave no half-applied script behind, even if the caller kept the connection.
      if (db.in_transaction()) (void)db.exec("ROLLBACK");
      return std::unexpected(fmt::format("ledger migration v{} failed: {}", n, sql_error_text(r.error())));
    }
    TLOG_INFO("ledger::schema", "Ledger schema migrated to v{}", n);
  }
  return {};
}

}  // namespace tarvex::ledger::schema
