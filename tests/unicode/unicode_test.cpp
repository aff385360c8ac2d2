/*
 * Checks the unicode helpers: trimming by the White_Space property, lower casing per code point
 * and ASCII-only, character classes, and UTF-8 validation and repair.
 */
#include "unicode.h"

#include <gtest/gtest.h>

namespace tu = tarvex::unicode;

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00A0\u3000x\u2028", "x"},   // NBSP, ideographic space, line separator
      {"\u200Bx", "\u200Bx"},         // zero-width space is not White_Space
      {"", ""},
      {"\x85x", "\x85x"},             // a stray byte is not U+0085
  };
  for (const auto& c : cases) EXPECT_EQ(tu::trim(c.in), c.out) << c.in;
}

TEST(Unicode, LowerCasingIsPerCodePoint) {
  // Each Σ lowers to σ, with no final-sigma form, and İ becomes i followed by a combining dot.
  EXPECT_EQ(tu::to_lower("ÀÉÎ İ ΣΑΣ Hero"), "àéî i̇ σασ hero");
  // ascii_lower leaves the non-ASCII À unchanged.
  EXPECT_EQ(tu::ascii_lower("ÀB"), "Àb");
}

TEST(Unicode, Classes) {
  EXPECT_TRUE(tu::is_alphabetic(U'é'));
  EXPECT_TRUE(tu::is_alphabetic(U'廠'));
  EXPECT_FALSE(tu::is_alphabetic(U'3'));
  EXPECT_TRUE(tu::is_numeric(U'3'));
  EXPECT_TRUE(tu::is_numeric(U'½'));
  EXPECT_FALSE(tu::is_alphanumeric(U'-'));
  EXPECT_FALSE(tu::is_valid_utf8("\xC3"));
  EXPECT_EQ(tu::to_valid_utf8("a\xFFz"), "a\uFFFDz");
}
