/*
 * Checks the scan helpers for toon handles: whether a string has the exact handle form, and which
 * handle, if any, a path yields. The form is a single digit from 1 to 5, then "-Hero-" with
 * exactly that casing, a number, and a last number of bounded length with nothing after it. In a
 * path, folders are split on either slash style, and the handle nearest the file wins.
 */
#include <gtest/gtest.h>

#include "scan.h"

namespace tarvex {
namespace {

TEST(ToonHandle, TheFormIsExact) {
  for (const char* yes : {"1-Hero-1-123456", "5-Hero-99-1", "2-Hero-1-5"}) EXPECT_TRUE(scan::looks_like_toon_handle(yes)) << yes;
  for (const char* no : {"6-Hero-1-1", "0-Hero-1-1", "1-hero-1-1", "2-HERO-1-5", "1-Hero-1-", "1-Hero--1", "1-Hero-1-2-3",
                         "12-Hero-1-1", "1-Hero-1-1a", "", "1-Hero-1-123456789012345678901234"})
    EXPECT_FALSE(scan::looks_like_toon_handle(no)) << no;
  // This long last number is still accepted, while the one two digits longer in the list above is
  // not.
  EXPECT_TRUE(scan::looks_like_toon_handle("1-Hero-1-1234567890123456789012"));  // 32 bytes
}

TEST(ToonHandle, TheDeepestHandleInAPathNamesItsAccountFolder) {
  struct Case {
    std::string path;
    std::optional<std::string> handle;
  };
  const std::vector<Case> cases = {
      {"Accounts/111/1-Hero-1-222/Replays/Multiplayer/x.StormReplay", "1-Hero-1-222"},
      {"Accounts\\111\\1-Hero-1-222\\Replays\\Multiplayer\\x.StormReplay", "1-Hero-1-222"},
      {"/home/u/2-Hero-1-9/Accounts/3-Hero-1-7/Replays/x.StormReplay", "3-Hero-1-7"},
      {"/data/1-Hero-1-5//", "1-Hero-1-5"},
      {"/data/2-HERO-1-5/x.StormReplay", std::nullopt},
      {"x.StormReplay", std::nullopt},
      {"", std::nullopt},
  };
  // The third case holds two handles, and only the deeper one is returned.
  for (const auto& c : cases) EXPECT_EQ(scan::toon_handle_in_path(c.path), c.handle) << c.path;
}

}  // namespace
}  // namespace tarvex
