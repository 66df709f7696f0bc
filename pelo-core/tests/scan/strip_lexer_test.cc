#include "scan/strip_lexer.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace pelo::scan {
namespace {

using namespace std::string_literals;

struct StripCase {
  const char* name;
  std::string in;
  std::string out;
};

// One lexer serves all rows, so a row that ends inside a comment or literal also checks that the
// next call starts afresh.
void expectStrips(std::span<const StripCase> cases) {
  StripLexer lexer;
  for (const StripCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lexer.strip(c.in), c.out);
  }
}

TEST(StripLexerTest, Comments) {
  const StripCase cases[] = {
      {"line comment keeps its line feed", "a // x\nb", "a \nb"},
      {"carriage return goes with the comment", "a // x\r\nb", "a \nb"},
      {"line comment at the end", "a // x", "a "},
      {"block comment takes its line breaks", "a/* one\ntwo\nthree */b", "ab"},
      {"block comment between lines", "a\n/* x */\nb", "a\n\nb"},
      {"empty block comment", "/**/x", "x"},
      {"opener does not close itself", "/*/ x */y", "y"},
      {"stars inside", "a/*** x **/b", "ab"},
      {"first closer wins", "a/* x */b */c", "ab */c"},
      {"line comment hides a block opener", "a // /* x\nb */", "a \nb */"},
      {"block comment hides a line opener", "a /* // */ b", "a  b"},
      {"unterminated block comment is all", "/* abc\ndef", ""},
      {"unterminated block comment after code", "a = 1; /* x *", "a = 1; "},
      {"comment of non-ASCII text", "a /* \xc3\xbc\xe2\x82\xac */b // \xf0\x9f\x98\x80\nc",
       "a b \nc"},
      {"NUL bytes are characters", "a\0b // x\0y\nc"s, "a\0b \nc"s},
      {"lone slash at the end", "a /", "a /"},
      {"slash star at the end", "a /*", "a "},
      {"two slashes at the end", "a //", "a "},
      {"empty text", "", ""},
  };
  expectStrips(cases);
}

TEST(StripLexerTest, StringsAndEscapes) {
  // Backslashes pair up from the left. With two before a quote, the first escapes the second and
  // the quote ends the string. With three, the last one escapes the quote, so the string runs on
  // to the quote after "// c" and just "// d" is removed. Bytes that are not valid UTF-8 are
  // copied unchanged.
  const StripCase cases[] = {
      {"URL in a string", "u = \"http://x.org/*a*/\"; // c", "u = \"http://x.org/*a*/\"; "},
      {"single quotes", "u = '//x' // c", "u = '//x' "},
      {"other quote inside", "a = \"it's\" // c", "a = \"it's\" "},
      {"escaped quote", "a = 'it\\'s //' // c", "a = 'it\\'s //' "},
      {"escaped backslash ends before the quote", "a = \"x\\\\\" // c", "a = \"x\\\\\" "},
      {"three backslashes escape the quote", "a = \"x\\\\\\\" // c\" // d",
       "a = \"x\\\\\\\" // c\" "},
      {"newline does not end a string", "a = 'x\n// y' // z", "a = 'x\n// y' "},
      {"unterminated string keeps the rest", "a = 'x // y\n/* z */", "a = 'x // y\n/* z */"},
      {"backslash last in the text", "a = 'x\\", "a = 'x\\"},
      {"escaped multi-byte character", "a = '\\\xc3\xa9' // c", "a = '\\\xc3\xa9' "},
      {"bytes of no sequence pass", "\xff// x\n'\\\xfe' /*\xc0*/\x80", "\xff\n'\\\xfe' \x80"},
  };
  expectStrips(cases);
}

TEST(StripLexerTest, TemplateLiterals) {
  // Everything inside a substitution is kept, comments included. Braces are counted there: in "${
  // {a: 1} }" the first closing brace ends the object and the second the substitution, after which
  // "// x" is template text. In "$\{" the brace is escaped, so nothing opens and the next
  // backquote ends the template.
  const StripCase cases[] = {
      {"plain template", "t = `a // b` // c", "t = `a // b` "},
      {"comment openers in a substitution", "t = `${a // b}` // c", "t = `${a // b}` "},
      {"block opener in a substitution", "t = `${a /* b */}` /* c */", "t = `${a /* b */}` "},
      {"two substitutions", "`${a}${b}` // c", "`${a}${b}` "},
      {"object literal in a substitution", "`${ {a: 1} } // x` // c", "`${ {a: 1} } // x` "},
      {"nested template", "`a${`b${c}`}` // x", "`a${`b${c}`}` "},
      {"backquote inside a substitution", "`${'`'}` // c", "`${'`'}` "},
      {"escaped backquote", "`a\\`b` // c", "`a\\`b` "},
      {"escaped brace opens nothing", "`$\\{` // c", "`$\\{` "},
      {"escaped dollar still opens", "`\\${` // x` // y", "`\\${` // x` // y"},
      {"closing brace at depth 0", "`}` // c", "`}` "},
      {"brace without dollar", "`{` // c", "`{` "},
      {"unterminated template", "`a ${ b /* c", "`a ${ b /* c"},
  };
  expectStrips(cases);
}

TEST(StripLexerTest, RegexLiterals) {
  // Many rows use /'/ to show how the slash was read. As a regex it hides the quote, and the
  // comment after it is removed. As a division it leaves the quote to open a string that never
  // closes, so the rest of the text, comment included, is kept.
  const StripCase cases[] = {
      {"slash inside a class", "r = /[/*]/g; // c", "r = /[/*]/g; "},
      {"escaped slashes", "r = /a\\/\\/b/; // c", "r = /a\\/\\/b/; "},
      {"escaped bracket in a class", "r = /[\\]/]/ // c", "r = /[\\]/]/ "},
      {"quote inside a regex", "r = /'/; // c", "r = /'/; "},
      {"division", "a = b / c // d", "a = b / c "},
      {"after plus a slash divides", "x = a + /'/; // t", "x = a + /'/; // t"},
      {"after return", "return /'/; // c", "return /'/; "},
      {"after an opening parenthesis", "f(/'/) // c", "f(/'/) "},
      {"at the start of the text", "/'/ // c", "/'/ "},
      {"after a closing parenthesis", "(a) /'/ // c", "(a) /'/ // c"},
      {"removed comment does not count", "x = a /* = */ /'/ // d", "x = a  /'/ // d"},
      {"removed comment leaves the keyword", "return /* x */ /'/ // d", "return  /'/ "},
      {"line break after a comment is white space", "x = 1 // c\n/'/ // d", "x = 1 \n/'/ // d"},
      {"after a string the slash divides", "'s' /'/ // c", "'s' /'/ // c"},
      {"no-break space before the slash", "=\xc2\xa0/'/ // c", "=\xc2\xa0/'/ "},
      {"newline does not end a regex", "=/a\n'/ // c", "=/a\n'/ "},
      {"unterminated class", "=/[/ // c", "=/[/ // c"},
      {"slash at the very end opens", "x = /", "x = /"},
  };
  expectStrips(cases);
}

TEST(StripLexerTest, EachCallStartsInCode) {
  StripLexer lexer;
  // Each text ends inside a literal; the next must not inherit its state or
  // its substitution depth.
  EXPECT_EQ(lexer.strip("`${ '\\"), "`${ '\\");
  // A substitution depth or an open string left from the text before would keep this comment.
  EXPECT_EQ(lexer.strip("`a` // b"), "`a` ");
  EXPECT_EQ(lexer.strip("=/[x"), "=/[x");
  // The text before ended inside a regex class, where slashes are plain characters.
  EXPECT_EQ(lexer.strip("a // b"), "a ");
}

// This overload replaces what the buffer holds instead of appending to it, and an empty text
// empties it.
TEST(StripLexerTest, WritesIntoAReusedBuffer) {
  StripLexer lexer;
  std::string out = "left over from the previous file";
  lexer.strip("a /* b */ c", out);
  EXPECT_EQ(out, "a  c");
  lexer.strip("", out);
  EXPECT_EQ(out, "");
}

// The decision rests on the end of the kept text: trailing white space is skipped, then the last
// character or keyword counts. An empty text allows a regex.
TEST(IsRegexContextTest, Contexts) {
  struct Case {
    const char* name;
    std::string kept;
    bool regex;
  };
  // A keyword counts only if it is not the tail of a longer name. An ASCII letter, a digit or an
  // underscore before it rules it out; a dot, a dollar or a non-ASCII byte does not. White space
  // that is not recognised becomes the last character itself, so "=" followed by U+0085 gives
  // false although "=" alone gives true.
  const Case cases[] = {
      {"empty", "", true},
      {"only white space", " \t\n", true},
      {"only a no-break space", "\xc2\xa0", true},
      {"identifier", "a", false},
      {"identifier and space", "a ", false},
      {"number", "x = 1", false},
      {"closing parenthesis", "f(a)", false},
      {"closing bracket", "a[0]", false},
      {"plus", "a +", false},
      {"minus", "a -", false},
      {"star", "a *", false},
      {"less-than", "a <", false},
      {"string", "'s'", false},
      {"template", "`t`", false},
      {"equals", "x =", true},
      {"opening parenthesis", "f(", true},
      {"colon", "a:", true},
      {"comma", "a,", true},
      {"exclamation", "!", true},
      {"ampersand", "a &&", true},
      {"bar", "a ||", true},
      {"question mark", "a ?", true},
      {"opening brace", "{", true},
      {"closing brace", "}", true},
      {"semicolon", "a;", true},
      {"opening bracket", "[", true},
      {"preceder then tab and line feed", "=\t\n", true},
      {"return", "return", true},
      {"return after space", "x; return ", true},
      {"return after a dot", "x.return", true},
      {"return after a dollar", "$return", true},
      {"return after a letter", "areturn", false},
      {"return after a digit", "1return", false},
      {"return after an underscore", "_return", false},
      {"return after a non-ASCII letter", "\xc3\xa9return", true},
      {"half a keyword", "retur", false},
      {"keyword prefix", "returns", false},
      {"typeof", "typeof", true},
      {"of inside an identifier", "xof", false},
      {"in", "a in", true},
      {"await", "await ", true},
      {"yield", "(yield", true},
      {"no-break space trimmed", "x\xc2\xa0", false},
      {"ideographic space trimmed", "return\xe3\x80\x80", true},
      {"line separator trimmed", "=\xe2\x80\xa8", true},
      {"byte order mark trimmed", "=\xef\xbb\xbf", true},
      {"next line is not white space", "=\xc2\x85", false},
      {"overlong space is not white space", "=\xe0\x80\xa0", false},
      {"stray continuation byte", "=\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isRegexContext(c.kept), c.regex);
  }
}

TEST(IsJsWhitespaceTest, ExactSet) {
  // The range 0x2000 to 0x200A is sampled at both ends and in the middle; the second list holds
  // the direct neighbours of many members, such as 0x1FFF and 0x200B.
  const char32_t yes[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,   0x1680, 0x2000,
                          0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  const char32_t no[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x85,   0x9F,    0xA1,
                         0x167F, 0x1681, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E,  0x2030,
                         0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFE, 0xFF00, 0x10FFFF};
  // The cast is needed because C++20 streams of char do not accept a char32_t.
  for (char32_t c : yes)
    EXPECT_TRUE(isJsWhitespace(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : no)
    EXPECT_FALSE(isJsWhitespace(c)) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace pelo::scan
