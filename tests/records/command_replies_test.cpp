/*
 * Tests the HistoryQuery reader in its object and array forms, the exact messages it gives when it
 * refuses input, and the JSON writers for command replies. It ends with a write-then-read round
 * trip of a query.
 */
#include <gtest/gtest.h>

#include "records.h"

namespace {

using namespace tarvex;
namespace tj = tarvex::json;

tj::Result<HistoryQuery> read_query(std::string_view text) {
  auto v = tj::parse(text);
  if (!v) return std::unexpected(v.error());
  return HistoryQuery::from_json(*v);
}

TEST(HistoryQueryReader, ObjectAndArrayForms) {
  struct Case {
    std::string_view json;
    HistoryQuery expected;
  };
  // Missing fields default to tab all, no search, offset 0 and limit 20. The expected values are
  // listed as tab, search, offset, limit, which is not the array form's order.
  const Case cases[] = {
      {R"({})", {HistoryTab::All, std::nullopt, 0, 20}},
      {R"({"tab":"skipped","offset":3})", {HistoryTab::Skipped, std::nullopt, 3, 20}},
      // The array form takes offset, limit, tab and search in that order.
      {R"([])", {HistoryTab::All, std::nullopt, 0, 20}},
      {R"([40, 5])", {HistoryTab::All, std::nullopt, 40, 5}},
      {R"([0, 20, "duplicate", "Cursed"])", {HistoryTab::Duplicate, "Cursed", 0, 20}},
      {R"([0, 20, "all", null])", {HistoryTab::All, std::nullopt, 0, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto q = read_query(c.json);
    ASSERT_TRUE(q) << q.error().to_string();
    EXPECT_EQ(*q, c.expected);
  }
}

TEST(HistoryQueryReader, Refusals) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Messages are compared whole, so any change to the reader's wording breaks these cases. A fifth
  // array element is refused as trailing characters.
  const Case cases[] = {
      {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
      {R"({"tab":"processing"})",
       "unknown variant `processing`, expected one of `all`, `success`, `duplicate`, `skipped`, `failed`"},
      {R"({"tab":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"offset":"5"})", "invalid type: string \"5\", expected u32"},
      {R"([0, 20, "all", null, 1])", "trailing characters"},
      {R"("all")", "invalid type: string \"all\", expected struct HistoryQuery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto q = read_query(c.json);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message, c.error);
  }
}

TEST(CommandReplies, Writers) {
  // An absent resolved_path is left out of the output, while an absent message is written as null.
  EXPECT_EQ(tj::write(to_json(DirectoryValidation{false, "Enter a folder", 0, std::nullopt})),
            R"({"ok":false,"message":"Enter a folder","replays_found":0})");
  EXPECT_EQ(tj::write(to_json(DirectoryValidation{true, std::nullopt, 12, "/p/drive_c/Accounts"})),
            R"({"ok":true,"message":null,"replays_found":12,"resolved_path":"/p/drive_c/Accounts"})");
  EXPECT_EQ(tj::write(to_json(ScanStartResult{7})), R"({"total_files":7})");
  EXPECT_EQ(tj::write(to_json(UploadStats{6, 1, 2, 3, 4, 5})),
            R"({"total":6,"successful":1,"failed":2,"duplicates":3,"skipped":4,"today":5})");
  EXPECT_EQ(tj::write(to_json(HistoryPage{{}, 0})), R"({"items":[],"total":0})");
  // What the reader takes back is what the writer wrote.
  HistoryQuery q{HistoryTab::Failed, "x", 40, 10};
  // The writer emits offset, limit, tab and search in that order, and from_json reads the result
  // back equal to q.
  EXPECT_EQ(tj::write(to_json(q)), R"({"offset":40,"limit":10,"tab":"failed","search":"x"})");
  EXPECT_EQ(HistoryQuery::from_json(to_json(q)).value(), q);
}

}  // namespace
