// The summary builds only the members it reads of the details and the init
// data; its outcome, errors included, is the one of the whole decode.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "common/test_support.h"
#include "json/json.h"
#include "quarn_replay/mpq.h"
#include "replay_parser/replay_parser.h"

namespace tarvex::replay_parser {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::vector<fs::path> shared_replays() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(TARVEX_REPLAY_DIR)))
    if (e.path().extension() == ".StormReplay") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The summary parse against the whole decode of the same bytes.
void expect_same_outcome(const Bytes& bytes, const fs::path& path, const std::string& what) {
  auto summary = parse_summary(bytes, path);
  auto whole = parse_replay(bytes, path, false);
  ASSERT_EQ(summary.has_value(), whole.has_value()) << what;
  if (summary)
    EXPECT_EQ(json::write(to_json(*summary)), json::write(to_json(whole->summary))) << what;
  else
    EXPECT_EQ(summary.error().to_string(), whole.error().to_string()) << what;
}

TEST(SummaryDecode, EverySharedReplayAsTheWholeDecodeGivesIt) {
  auto replays = shared_replays();
  ASSERT_FALSE(replays.empty());
  for (const auto& path : replays) {
    auto bytes = test_support::read_bytes(path);
    expect_same_outcome(bytes, path, path.filename().string());
    // A real replay: the comparison is of two summaries, not two errors.
    auto summary = parse_summary(bytes, path);
    ASSERT_TRUE(summary.has_value()) << path.filename() << ": " << summary.error().to_string();
    EXPECT_FALSE(summary->fingerprint.empty()) << path.filename();
  }
}

TEST(SummaryDecode, DamagedDetailsAndInitDataFailAsTheWholeDecode) {
  // Each replay rebuilt from its header, details and init data, one of the
  // two sections cut short or with a byte changed: a cut in the details is
  // the same error, one in the init data the same fallback summary, wherever
  // it falls (before, inside or after the members the summary reads).
  for (const auto& path : shared_replays()) {
    auto original = test_support::read_bytes(path);
    auto archive = quarn_replay::MpqArchive::open(original);
    ASSERT_TRUE(archive.has_value()) << path.filename();
    Bytes user_data = *archive->user_data_header();
    Bytes details = **archive->read_file("replay.details");
    Bytes init_data = **archive->read_file("replay.initData");
    auto build = [&](const Bytes& d, const Bytes& i) {
      quarn_test::ArchiveOptions options;
      options.user_data_header = user_data;
      return quarn_test::build_archive({quarn_test::single_unit("replay.details", d, quarn_test::Method::Zlib),
                                        quarn_test::single_unit("replay.initData", i, quarn_test::Method::Zlib)},
                                       options);
    };
    for (int section = 0; section < 2; ++section) {
      const Bytes& intact = section == 0 ? details : init_data;
      std::vector<std::size_t> points;
      for (int k = 0; k <= 16; ++k) points.push_back(intact.size() * static_cast<std::size_t>(k) / 16);
      points.push_back(intact.size() - 1);
      for (std::size_t at : points) {
        Bytes cut(intact.begin(), intact.begin() + static_cast<std::ptrdiff_t>(at));
        Bytes changed = intact;
        if (at < changed.size()) changed[at] ^= 0x5A;
        for (const Bytes* damaged : {&cut, &changed}) {
          auto rebuilt = section == 0 ? build(*damaged, init_data) : build(details, *damaged);
          expect_same_outcome(rebuilt, path,
                              path.filename().string() + (section == 0 ? " details" : " init data") +
                                  (damaged == &cut ? " cut at " : " changed at ") + std::to_string(at));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarvex::replay_parser
