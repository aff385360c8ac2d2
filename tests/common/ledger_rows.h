#pragma once
// The replays table of an open ledger as text, for comparing whole rows.

#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace tarvex::test_support {

// One text per row, the given columns (comma-separated) joined by "|" with
// NULL as "-", ordered by id.
inline std::vector<std::string> ledger_rows(ledger::Ledger& ledger, const std::string& columns,
                                            const std::string& where = "1") {
  std::vector<std::string> out;
  std::string expr;
  std::size_t start = 0;
  for (;;) {
    auto comma = columns.find(',', start);
    std::string col = columns.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    expr += (expr.empty() ? "" : " || '|' || ") + std::string("IFNULL(") + col + ", '-')";
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  ledger.with_connection([&](ledger::Db& db) {
    auto s = db.prepare("SELECT " + expr + " FROM replays WHERE " + where + " ORDER BY id");
    while (s->step().value()) out.push_back(s->get_text(0).value());
  });
  return out;
}

}  // namespace tarvex::test_support
