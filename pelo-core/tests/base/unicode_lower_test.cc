#include "base/unicode_lower.h"

#include <gtest/gtest.h>

namespace pelo {
namespace {

TEST(ToLowerFullTest, FullMappingWithFinalSigma) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const Case cases[] = {
      {"ASCII", "Foo BAR_9\r\n", "foo bar_9\r\n"},
      {"empty", "", ""},
      {"final sigma at the end of a word", "ΟΔΟΣ", "οδος"},
      {"sigma before a letter", "ΣΑ", "σα"},
      {"sigma alone", "Σ", "σ"},
      {"sigma after an ASCII letter", "AΣ", "aς"},
      {"sigma, then a space and a word", "ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
      {"case-ignorable period skipped after", "AΣ.b", "aσ.b"},
      {"case-ignorable period, then nothing cased", "AΣ.", "aς."},
      {"case-ignorable apostrophe skipped before", "A'Σ", "a'ς"},
      {"combining mark skipped before", "A\xCC\x81Σ", "a\xCC\x81ς"},
      {"digit is not cased", "1Σ", "1σ"},
      {"sigma on its own line", "Ab\nΣ\n", "ab\nσ\n"},
      {"capital I with dot above grows", "\xC4\xB0", "i\xCC\x87"},
      {"I with dot above among ASCII", "X\xC4\xB0Y", "xi\xCC\x87y"},
      {"Latin-1 letters", "ÀÉÎ", "àéî"},
      {"titlecase digraph", "\xC7\x85", "\xC7\x86"},
      {"capital sharp s", "\xE1\xBA\x9E", "ß"},
      {"Kelvin sign becomes ASCII", "\xE2\x84\xAA", "k"},
      {"no mapping: CJK and emoji", "漢字😀", "漢字😀"},
      {"replacement character stays", "A\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toLowerFull(c.in), c.out);
  }
}

// The shortcut cuts text at ASCII characters that are neither cased nor
// case-ignorable. For every ASCII character around a capital sigma, the cut
// text must lower-case exactly as the whole text does in ICU.
TEST(ToLowerFullTest, PiecewiseLoweringAgreesWithIcuForEveryAsciiCharacter) {
  for (int x = 0; x < 128; ++x) {
    std::string c(1, static_cast<char>(x));
    for (const std::string& text :
         {"A" + c + "Σ", "AΣ" + c + "b", "AΣ" + c, "É" + c + "Σ" + c + "é", "ΑΣ" + c + c + "Β",
          c + "Σ" + c, "a" + c + "'" + c + "Σ\xCC\x81" + c + ".b"}) {
      SCOPED_TRACE(x);
      EXPECT_EQ(toLowerFull(text), unicode_lower_detail::lowerWithIcu(text));
    }
  }
}

TEST(ToLowerFullTest, SparseNonAsciiInLongAsciiText) {
  std::string text = "// Copyright \xC2\xA9 ACME\n";
  for (int i = 0; i < 200; ++i) {
    text += i % 50 == 0 ? "const NAME_" + std::to_string(i) + " = 'ΟΔΟΣ.A' + \xC4\xB0X;\n"
                        : "let Value" + std::to_string(i) + " = OTHER.Thing;\n";
  }
  text += "ΣΑ:Σ";
  EXPECT_EQ(toLowerFull(text), unicode_lower_detail::lowerWithIcu(text));
}

}  // namespace
}  // namespace pelo
