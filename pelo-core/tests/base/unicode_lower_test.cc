#include "base/unicode_lower.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode_tables.h"
#include "support/temp_workspace.h"

// ICU is the reference here and nowhere else: these tests check the
// generated tables and the Final_Sigma code against ICU's u_strToLower in the
// root locale, whose case data comes from the same Unicode version.

namespace pelo {
namespace {

// ICU's full lower-casing of `utf8` in the root locale ("": nullptr would be
// the process's default locale).
std::string icuLower(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string in(utf8.size() + 1, u'\0');
  int32_t inLength = 0;
  u_strFromUTF8(in.data(), static_cast<int32_t>(in.size()), &inLength, utf8.data(),
                static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  // Lower-casing at most triples the length of UTF-16 text.
  std::u16string lowered(static_cast<size_t>(inLength) * 3 + 1, u'\0');
  int32_t loweredLength = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                       in.data(), inLength, "", &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  std::string out(static_cast<size_t>(loweredLength) * 3 + 1, '\0');
  int32_t outLength = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, lowered.data(),
              loweredLength, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<size_t>(outLength));
  return out;
}

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string hexBytes(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Collects the texts on which toLowerFull and ICU disagree; reports the first
// few, so that a wrong table shows its code points instead of a million lines.
class Disagreements {
 public:
  void check(const std::string& text) {
    ++checked_;
    std::string ours = toLowerFull(text);
    std::string theirs = icuLower(text);
    if (ours == theirs) return;
    if (++count_ <= 20) {
      report_ += "\n  [" + hexBytes(text) + "] -> ours [" + hexBytes(ours) + "], ICU [" +
                 hexBytes(theirs) + "]";
    }
  }
  size_t checked() const { return checked_; }
  ::testing::AssertionResult none() const {
    if (count_ == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << count_ << " of " << checked_ << " texts differ from ICU:" << report_;
  }

 private:
  size_t checked_ = 0;
  size_t count_ = 0;
  std::string report_;
};

bool isSurrogate(char32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

const std::string SIGMA = "Σ";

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
      // Ⱥ (2 bytes) lower-cases to ⱥ (3 bytes): the text is rebuilt from
      // there on, and later mappings and sigma contexts must still apply.
      {"longer form, then more text", "ÀȺ ΟΔΟΣ Σ.A", "àⱥ οδος σ.a"},
      {"shorter form between sigmas", "ΑΣ\xE2\x84\xAAΣ", "ασkς"},
      {"cased letter beyond a supplementary ignorable", "AΣ\U000E0021B", "aσ\U000E0021b"},
      {"Deseret capital (4 bytes) lower-cases", "\xF0\x90\x90\x80Σ", "\xF0\x90\x90\xA8ς"},
      // Not well-formed UTF-8: the bytes stay, and they are not cased.
      {"stray continuation byte", "A\x80Σ", "a\x80σ"},
      {"truncated sequence at the end", "ΑΣ\xCE", "ας\xCE"},
      {"lead byte, then B (\\x42), not its continuation", "AΣ\xCE\x42\xCE", "aς\xCE\x62\xCE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(toLowerFull(c.in), c.out);
  }
}

// Each code point alone, and in the five positions that decide Final_Sigma:
// as the only candidate for the cased letter before a sigma, skipped (or not)
// between a cased letter and a sigma, as the character after a sigma, and
// skipped (or not) between a sigma and a cased letter.
TEST(ToLowerFullTest, AgreesWithIcuForEveryCodePoint) {
  Disagreements d;
  for (char32_t cp = 0; cp <= unicode_tables::MAX_CODE_POINT; ++cp) {
    if (isSurrogate(cp)) continue;
    std::string c = utf8(cp);
    d.check(c);
    d.check(c + SIGMA);
    d.check("A" + c + SIGMA);
    d.check("A" + SIGMA + c);
    d.check("A" + SIGMA + c + "b");
  }
  EXPECT_EQ(d.checked(), 5u * (0x110000 - 0x800));
  EXPECT_TRUE(d.none());
}

// Random strings around sigmas, from characters sorted by ICU's properties:
// cased, case-ignorable, both, neither, and those whose lower-case form has a
// different UTF-8 length.
TEST(ToLowerFullTest, AgreesWithIcuOnRandomTextAroundSigmas) {
  std::vector<char32_t> pools[5];
  for (char32_t cp = 0; cp <= unicode_tables::MAX_CODE_POINT; ++cp) {
    if (isSurrogate(cp)) continue;
    UChar32 c = static_cast<UChar32>(cp);
    bool cased = u_hasBinaryProperty(c, UCHAR_CASED);
    bool ignorable = u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
    pools[cased && ignorable ? 2 : cased ? 0 : ignorable ? 1 : 3].push_back(cp);
    std::string one = utf8(cp);
    if (icuLower(one).size() != one.size()) pools[4].push_back(cp);
  }
  for (const std::vector<char32_t>& pool : pools) {
    ASSERT_FALSE(pool.empty());
  }

  // ASCII comes in runs, so that the word-at-a-time skipping of ASCII and
  // the Final_Sigma look-behind over a run are exercised too.
  const std::string ascii = " .'AZaz:1\n`^";
  std::mt19937 random(20240611);
  Disagreements d;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    int pieces = 1 + static_cast<int>(random() % 10);
    for (int j = 0; j < pieces; ++j) {
      uint32_t pick = random() % 10;
      if (pick < 3) {
        text += SIGMA;
      } else if (pick < 5) {
        for (uint32_t k = 1 + random() % (pick == 3 ? 2 : 20); k > 0; --k) {
          text += ascii[random() % ascii.size()];
        }
      } else {
        const std::vector<char32_t>& pool = pools[pick - 5];
        text += utf8(pool[random() % pool.size()]);
      }
    }
    d.check(text);
  }
  EXPECT_TRUE(d.none());
}

TEST(ToLowerFullTest, AgreesWithIcuForEveryAsciiCharacterAroundSigma) {
  for (int x = 0; x < 128; ++x) {
    std::string c(1, static_cast<char>(x));
    for (const std::string& text :
         {"A" + c + "Σ", "AΣ" + c + "b", "AΣ" + c, "É" + c + "Σ" + c + "é", "ΑΣ" + c + c + "Β",
          c + "Σ" + c, "a" + c + "'" + c + "Σ\xCC\x81" + c + ".b"}) {
      SCOPED_TRACE(x);
      EXPECT_EQ(toLowerFull(text), icuLower(text));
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
  EXPECT_EQ(toLowerFull(text), icuLower(text));
}

// The tables must come from the Unicode version of the ICU they are checked
// against, or the comparisons above would report version differences.
TEST(UnicodeTablesTest, AreOfTheUnicodeVersionOfIcu) {
  EXPECT_EQ(std::string(unicode_tables::UNICODE_VERSION).rfind(U_UNICODE_VERSION ".", 0), 0u)
      << "tables " << unicode_tables::UNICODE_VERSION << ", ICU " << U_UNICODE_VERSION;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The committed tables are exactly what the generator writes from the
// Unicode Character Database (the unicode-data package).
TEST(UnicodeTablesTest, CommittedFileIsTheGeneratorsOutput) {
  testing::TempWorkspace scratch;
  std::string generated = scratch.path("unicode_tables.cc");
  std::string command = "python3 '" PELO_SOURCE_DIR "/scripts/gen_unicode_lower.py' --output '" +
                        generated + "' 2>&1";
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the generator failed (is unicode-data installed?): " << command;
  std::string committed = readFile(PELO_SOURCE_DIR "/pelo-core/src/base/unicode_tables.cc");
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(committed == readFile(generated))
      << "pelo-core/src/base/unicode_tables.cc differs from the output of "
         "scripts/gen_unicode_lower.py; run the script and commit its output";
}

}  // namespace
}  // namespace pelo
