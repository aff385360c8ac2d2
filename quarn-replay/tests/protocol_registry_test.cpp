/*
 * Tests the registry of embedded protocol documents. It checks that each embedded text matches its
 * file under TARVEX_PROTOCOL_DIR byte for byte, that each parses and names its own build, and that
 * protocol_for_build picks the greatest build not above the one asked. It also checks that
 * concurrent first lookups trigger one read, that a broken source is reported by build, and that
 * type tables can be shared or copied. The registry is process-wide state, so the tests that count
 * reads compare against the count seen when they start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol_embedded.h"
#include "quarn_replay/protocol.h"

using namespace quarn_replay;

TEST(ProtocolRegistry, EmbedsEveryDocumentExactly) {
  auto texts = detail::embedded_protocol_texts();
  ASSERT_TRUE(texts.has_value()) << texts.error();
  auto builds = embedded_protocol_builds();
  // The document count, first and last builds and total size are pinned, so adding or removing a
  // document means updating these numbers.
  ASSERT_EQ(builds.size(), 390u);
  ASSERT_EQ(texts->size(), builds.size());
  EXPECT_EQ(builds.front(), 29406u);
  EXPECT_EQ(builds.back(), 96477u);
  std::size_t total = 0;
  for (std::size_t k = 0; k < builds.size(); ++k) {
    if (k > 0) {
      // Builds must be strictly ascending, so duplicates and disorder both fail.
      EXPECT_LT(builds[k - 1], builds[k]);
    }
    // Binary mode keeps line endings intact, so the comparison is byte for byte.
    std::ifstream in(std::filesystem::path(TARVEX_PROTOCOL_DIR) / (std::to_string(builds[k]) + ".json"), std::ios::binary);
    std::stringstream disk;
    disk << in.rdbuf();
    EXPECT_EQ((*texts)[k], disk.str()) << builds[k];
    total += (*texts)[k].size();
  }
  EXPECT_EQ(total, 11516812u);
}

TEST(ProtocolRegistry, EveryDocumentReadsAndNamesItsOwnBuild) {
  for (std::uint32_t build : embedded_protocol_builds()) {
    const ProtocolData* p = protocol_for_build(build);
    ASSERT_NE(p, nullptr) << protocol_registry_error();
    EXPECT_EQ(p->build, build);
    EXPECT_GE(p->typeinfos.size(), 193u);
    EXPECT_FALSE(p->tracker_event_types.empty());
  }
  // After every build has been looked up successfully, the registry reports no error.
  EXPECT_EQ(protocol_registry_error(), "");
}

TEST(ProtocolRegistry, LooksUpTheGreatestBuildNotAbove) {
  struct Case {
    std::uint32_t asked;
    std::uint32_t expected;  // 0: nothing
  };
  // Below the oldest build, lookup gives null. Between two documents it gives the lower one, so
  // 96476 maps to 96443, which means no document lies between them. Anything above the newest, up
  // to the u32 maximum, gives the newest.
  const std::vector<Case> cases = {{29406, 29406}, {29405, 0},     {0, 0},          {30000, 29406},
                                   {30414, 30414}, {65654, 65654}, {65655, 65655},  {96476, 96443},
                                   {96477, 96477}, {100000, 96477}, {4294967295u, 96477}};
  for (const auto& c : cases) {
    const ProtocolData* p = protocol_for_build(c.asked);
    if (c.expected == 0) {
      EXPECT_EQ(p, nullptr) << c.asked;
    } else {
      ASSERT_NE(p, nullptr) << c.asked;
      EXPECT_EQ(p->build, c.expected) << c.asked;
    }
  }
  // Repeated lookups return the same pointer, so records are held once rather than rebuilt per
  // call.
  EXPECT_EQ(protocol_for_build(77548), protocol_for_build(77548));
}

TEST(ProtocolRegistry, FirstLookupsFromTwoThreadsShareOneRead) {
  const int runs_before = detail::protocol_registry_init_runs();
  const ProtocolData* a = nullptr;
  const ProtocolData* b = nullptr;
  std::thread t1([&] { a = protocol_for_build(50000); });
  std::thread t2([&] { b = protocol_for_build(50000); });
  t1.join();
  t2.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  // If no earlier test triggered the read, the two threads must cause exactly one; if one did, the
  // count must not grow.
  EXPECT_EQ(detail::protocol_registry_init_runs(), runs_before == 0 ? 1 : runs_before);
}

TEST(ProtocolRegistry, ABrokenDocumentNamesItsBuild) {
  std::string good = R"({"build":1,"typeinfos":[],"replay_header_typeid":0,"game_details_typeid":0,"replay_initdata_typeid":0,)"
                     R"("game_eventid_typeid":0,"message_eventid_typeid":0,"tracker_eventid_typeid":0,"svaruint32_typeid":0,)"
                     R"("replay_userid_typeid":0,"game_event_types":[],"message_event_types":[],"tracker_event_types":[]})";
  // Build 7 lacks typeinfos and build 9 is cut off, yet the expected error names only build 7 with
  // the parser's message and position.
  std::vector<detail::ProtocolSource> sources = {{1, good}, {7, R"({"build":7})"}, {9, "{"}};
  auto table = detail::read_protocol_table(sources);
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error(), "invalid protocol data for build 7: missing field `typeinfos` at line 1 column 11");
  // With only the good source left, the table reads and holds one record.
  sources.resize(1);
  auto one = detail::read_protocol_table(sources);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->size(), 1u);
}

TEST(ProtocolRegistry, TypeTablesAreSharedNotCopied) {
  const ProtocolData* p = protocol_for_build(4294967295u);
  ASSERT_NE(p, nullptr);
  // type_table_of points at the record's own vector, while type_table_for yields a distinct table
  // with equal contents.
  TypeTable shared = type_table_of(*p);
  EXPECT_EQ(shared.get(), &p->typeinfos);
  TypeTable owned = type_table_for(p->typeinfos);
  EXPECT_NE(owned.get(), &p->typeinfos);
  EXPECT_EQ(*owned, p->typeinfos);
}
