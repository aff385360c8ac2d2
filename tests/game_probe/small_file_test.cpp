/*
 * Tests two helpers. read_small_file returns either a regular file's bytes with a truncated flag,
 * or an error text; it refuses files over a byte cap unless Oversize::KeepHead asks for the first
 * cap bytes instead. for_each_process calls back once per all-digit folder entry and reports
 * whether a callback asked it to stop. The size cases straddle LOBBY_FILE_MAX_BYTES, whose error
 * text gives it as 16777216 bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_support.h"
#include "platform/proc.h"

namespace tarvex::platform {
namespace {

namespace fs = std::filesystem;

// Writes in 64 KiB chunks, so 20 MiB takes 320 writes; a size of 0 still creates or truncates the
// file, leaving it empty.
void write_size(const fs::path& p, std::size_t size) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(64 * 1024, 'x');
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

TEST(SmallFile, SizesAroundTheLobbyCap) {
  test_support::TempDir dir;
  struct Case {
    const char* what;
    std::size_t size;
    bool ok;
  } cases[] = {
      {"empty", 0, true},
      {"one byte", 1, true},
      {"exactly the cap", LOBBY_FILE_MAX_BYTES, true},
      {"one byte over", LOBBY_FILE_MAX_BYTES + 1, false},
      {"20 MiB", 20u * 1024 * 1024, false},
  };
  for (const auto& c : cases) {
    // Every case reuses the one path, and opening it again truncates, so a smaller case after a
    // larger one sees only its own bytes.
    fs::path p = dir.path() / "f";
    write_size(p, c.size);
    auto r = read_small_file(p, LOBBY_FILE_MAX_BYTES);
    ASSERT_EQ(r.has_value(), c.ok) << c.what;
    if (r) {
      EXPECT_EQ(r->bytes.size(), c.size) << c.what;
      EXPECT_FALSE(r->truncated);
    } else {
      EXPECT_EQ(r.error(), "file is larger than 16777216 bytes") << c.what;
    }
  }
}

TEST(SmallFile, KeepsTheHeadOfAnOversizeFileWhenAsked) {
  test_support::TempDir dir;
  write_size(dir.path() / "f", 10'000);
  // A 10000-byte file under a 4096-byte cap yields the first 4096 bytes with truncated set, rather
  // than an error.
  auto r = read_small_file(dir.path() / "f", 4096, Oversize::KeepHead);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->bytes.size(), 4096u);
}

// Names that are not regular files are refused without blocking: a FIFO
// with no writer would hang a plain open for ever.
TEST(SmallFile, RefusesWhatIsNotARegularFile) {
  test_support::TempDir dir;
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_size(dir.path() / "target", 2000);
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_directory(dir.path() / "folder");

  auto from_fifo = read_small_file(fifo, LOBBY_FILE_MAX_BYTES);
  ASSERT_FALSE(from_fifo.has_value());
  EXPECT_EQ(from_fifo.error(), "not a regular file");
  // The link points at a 2000-byte regular file and is still refused, so links are not followed.
  EXPECT_FALSE(read_small_file(dir.path() / "link", LOBBY_FILE_MAX_BYTES).has_value());
  EXPECT_FALSE(read_small_file(dir.path() / "folder", LOBBY_FILE_MAX_BYTES).has_value());
  auto missing = read_small_file(dir.path() / "missing", LOBBY_FILE_MAX_BYTES);
  ASSERT_FALSE(missing.has_value());
  // A missing file reports the system's own error text, not the not-a-regular-file message.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

// /proc files announce size 0; the reader must read them anyway.
TEST(SmallFile, ReadsProcFilesThatAnnounceNoSize) {
  auto r = read_small_file("/proc/self/cmdline", CMDLINE_MAX_BYTES, Oversize::KeepHead);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::string text(r->bytes.begin(), r->bytes.end());
  EXPECT_NE(text.find("test_game_probe"), std::string::npos);
}

TEST(ProcessList, VisitsProcessNumbersOnlyAndStopsWhenAsked) {
  test_support::TempDir dir;
  for (const char* name : {"1", "22", "self", "3x", "sys", "333"}) fs::create_directory(dir.path() / name);
  std::vector<std::string> seen;
  // A callback that never returns true lets the walk see every entry and makes the walk return
  // false.
  EXPECT_FALSE(for_each_process(dir.path(), [&](std::string_view pid) {
    seen.emplace_back(pid);
    return false;
  }));
  // Folder order is unspecified, hence the sort before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "22", "333"}));

  int visits = 0;
  EXPECT_TRUE(for_each_process(dir.path(), [&](std::string_view) { return ++visits == 2; }));
  EXPECT_EQ(visits, 2);
}

}  // namespace
}  // namespace tarvex::platform
