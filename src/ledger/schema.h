#pragma once
// Connection settings and schema migrations of the ledger database. The
// version lives in SQLite's user_version; each migration runs in one
// transaction together with its version stamp, so a database is always at a
// whole version.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/sqlite.h"

namespace tarvex::ledger::schema {

inline constexpr std::int64_t SCHEMA_VERSION = 4;

inline constexpr std::string_view CONNECTION_PRAGMAS =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";

// Script n takes the database from version n-1 to version n.
extern const std::array<std::string_view, 4> MIGRATIONS;

// The full-text index of the history search (file name, map name and hero,
// ASCII letters folded, by trigrams, with each row's tab), kept by triggers
// for the listed rows. Built beside the versioned schema when the SQLite
// build offers the trigram tokenizer; without it the search scans.
void ensure_search_index(Db& db);
bool has_search_index(Db& db);

// The batch that empties the history at once: every row of `replays` and
// `known_files`, the per-tab counters, and the search index made anew, empty.
// It is meant to run with triggers and foreign keys off, which lets SQLite
// drop whole tables instead of deleting row by row. None when anything this
// program does not create acts on deleted history rows (a newer program's
// schema): a trigger on those tables, or another table whose foreign keys
// refer to them. Their work is only done by deleting the rows one by one,
// with foreign keys on.
SqlResult<std::optional<std::string>> bulk_clear_script(Db& db);

// The row-by-row form of the same clear, for when the bulk one does not apply.
inline constexpr std::string_view ROW_BY_ROW_CLEAR = "DELETE FROM known_files; DELETE FROM replays;";

// Whether any table still refers to rows the clear removed, checked before it
// is committed, whichever way the rows went: the text to refuse the clear
// with, or none. With foreign keys on, a deferred key would only fail the
// commit with SQLite's bare text; with them off, nothing would.
SqlResult<std::optional<std::string>> dangling_history_reference(Db& db);

// Applies the connection settings and brings the schema up to date. On
// failure the connection should be dropped: a failed migration is left to
// the close to discard, so the stored version stays the previous one.
std::expected<void, std::string> init_schema(Db& db);

}  // namespace tarvex::ledger::schema
