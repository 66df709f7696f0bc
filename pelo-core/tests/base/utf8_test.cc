/*
 * Checks three UTF-8 functions against hand-written byte strings: the length of the sequence at a
 * pointer, the validity of a whole text, and a decoder that puts U+FFFD in place of bad bytes. The
 * first two run over the same table, so they cannot drift apart on what is well-formed. The
 * decoder has its own table, because there the number of replacements matters too.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace pelo {
namespace {

// The one rule of well-formed sequences, as the JSON reader and the watcher
// apply it to one sequence and to a whole text.
TEST(Utf8SequenceLengthTest, AcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t length;
  };
  const Case cases[] = {
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"only the first sequence counts", "\xC3\xA9\xC3\xA9", 2},
      {"smallest three-byte value", "\xE0\xA0\x80", 3},
      {"largest value U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"last before the surrogates", "\xED\x9F\xBF", 3},
      {"a continuation byte", "\x80", 0},
      {"overlong lead C0", "\xC0\xAF", 0},
      {"overlong lead C1", "\xC1\xBF", 0},
      {"overlong three-byte", "\xE0\x9F\xBF", 0},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"lead F5", "\xF5\x80\x80\x80", 0},
      {"lead FF", "\xFF", 0},
      {"truncated by the end", "\xE2\x82", 0},
      {"ASCII where a continuation belongs", "\xE2\x82(", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
    // Length 0 means ill-formed. The end pointer is one past the last byte; it is what exposes
    // "\xE2\x82", whose lead byte asks for three bytes.
    EXPECT_EQ(utf8SequenceLength(p, p + c.bytes.size()), c.length);
    // A bad case passes all its bytes: cutting it to its length of 0 would test the empty text,
    // which is valid.
    EXPECT_EQ(isValidUtf8(c.bytes.substr(0, c.length == 0 ? c.bytes.size() : c.length)),
              c.length != 0);
  }
}

TEST(IsValidUtf8Test, ChecksEveryByteAroundTheWordAtATimeScan) {
  // 19 is no multiple of 4 or 8, so a scan by words also leaves a tail to check.
  const std::string ascii(19, 'a');
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8(ascii));
  EXPECT_TRUE(isValidUtf8(ascii + "\xF0\x9F\x98\x80" + ascii));
  for (size_t at = 0; at <= ascii.size(); ++at) {
    SCOPED_TRACE(at);
    std::string text = ascii;
    text.insert(at, "\x80");
    EXPECT_FALSE(isValidUtf8(text));
    text = ascii;
    text.insert(at, "\xC3");  // a lead byte cut off by ASCII or the end
    EXPECT_FALSE(isValidUtf8(text));
  }
}

TEST(DecodeUtf8LossyTest, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in, out;
  };
  // One replacement covers the longest run that could still begin a valid sequence. F0 9F 98
  // could, so it yields one; ED cannot be followed by A0, so ED A0 80 yields three.
  const Case cases[] = {
      {"valid text is unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a" + R + "z"},
      {"byte FF", "\xFF", R},
      {"overlong two-byte form: two bytes, two replacements", "\xC0\xAF", R + R},
      {"truncated four-byte sequence is one replacement", "\xF0\x9F\x98z", R + "z"},
      {"truncated at end of input", "ab\xE2\x82", "ab" + R},
      {"surrogate: three replacements", "\xED\xA0\x80", R + R + R},
      {"overlong three-byte", "\xE0\x80\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead then ASCII", "\xC3(", R + "("},
      {"two leads", "\xE2\xE2\x82\xAC", R + "\xE2\x82\xAC"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeUtf8Lossy(c.in), c.out);
  }
}

}  // namespace
}  // namespace pelo
