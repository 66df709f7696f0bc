// docs/protocol.md runs: every example in it is executed against the built
// executable and its output compared line by line, so the reference cannot
// drift from what the side-car does. The example format is described at the
// top of that page ("Reading the examples"); in short, a fenced block whose
// info string starts with `pelo` holds
//
//   $ pelo-native ARGS [< FILE]   runs the executable with arguments
//   $ COMMAND                     a shell command run in the sandbox (must succeed)
//   > LINE                        a line written to the executable's standard input
//   < LINE                        a line it must write to standard output
//   exit N                        the exit status it must end with
//   # TEXT                        a comment
//
// with a blank line between two runs. Every block gets a fresh sandbox: a
// temporary directory holding `ws`, a copy of examples/workspace whose files
// are all dated 2024-01-01T00:00:00Z; a block whose info string is
// `pelo continued` goes on in the sandbox of the block before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/run_pelo.h"

namespace pelo::native {
namespace {

namespace fs = std::filesystem;
using testing::PeloOptions;
using testing::PeloRun;
using testing::runPelo;

// The modification time of every file of the sandbox's copy of the example
// workspace: 2024-01-01T00:00:00Z.
constexpr int64_t SANDBOX_MTIME_SECONDS = 1704067200;

// ------------------------------------------------------------- matching

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// The length of the integer at the start of `s` (an optional minus sign and
// digits), 0 when there is none.
size_t integerLength(std::string_view s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  size_t digits = i;
  while (digits < s.size() && isDigit(s[digits]))
    ++digits;
  return digits == i ? 0 : digits;
}

// The length of the JSON number at the start of `s`, 0 when there is none.
size_t numberLength(std::string_view s) {
  size_t n = integerLength(s);
  if (n == 0) return 0;
  if (n < s.size() && s[n] == '.') {
    size_t f = n + 1;
    while (f < s.size() && isDigit(s[f]))
      ++f;
    if (f == n + 1) return 0;
    n = f;
  }
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
    size_t e = n + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    size_t digits = e;
    while (digits < s.size() && isDigit(s[digits]))
      ++digits;
    if (digits == e) return 0;
    n = digits;
  }
  return n;
}

// The length of JSON string content at the start of `s`, up to (not
// including) its closing quote; nothing when the string never closes.
std::optional<size_t> stringContentLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::nullopt;
}

// Whether `actual` is the line `expected`, where each placeholder of
// `expected` stands for one value of its kind in `actual`:
//   <int>     an integer, optionally negative
//   <number>  any JSON number
//   <sha256>  64 lower-case hexadecimal digits
//   <text>    the rest of a JSON string, up to its closing quote
// Any other <word> made of lower-case letters, digits and '-' is a mistake in
// the example. `why` tells the first difference.
bool matchesExample(std::string_view expected, std::string_view actual, std::string& why) {
  size_t e = 0;
  size_t a = 0;
  while (e < expected.size()) {
    if (expected[e] == '<') {
      size_t close = expected.find('>', e);
      std::string_view name =
          close == std::string_view::npos ? std::string_view() : expected.substr(e + 1, close - e - 1);
      bool word = !name.empty() && name[0] >= 'a' && name[0] <= 'z' &&
                  name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") ==
                      std::string_view::npos;
      if (word) {
        std::string_view rest = actual.substr(a);
        size_t length = 0;
        if (name == "int") {
          length = integerLength(rest);
          if (length == 0) {
            why = "no integer at column " + std::to_string(a + 1);
            return false;
          }
        } else if (name == "number") {
          length = numberLength(rest);
          if (length == 0) {
            why = "no number at column " + std::to_string(a + 1);
            return false;
          }
        } else if (name == "sha256") {
          while (length < rest.size() && isLowerHex(rest[length]))
            ++length;
          if (length != 64) {
            why = "no SHA-256 at column " + std::to_string(a + 1);
            return false;
          }
        } else if (name == "text") {
          std::optional<size_t> content = stringContentLength(rest);
          if (!content) {
            why = "no string end after column " + std::to_string(a + 1);
            return false;
          }
          length = *content;
        } else {
          why = "unknown placeholder <" + std::string(name) + ">";
          return false;
        }
        a += length;
        e = close + 1;
        continue;
      }
    }
    if (a >= actual.size() || actual[a] != expected[e]) {
      why = "differs at column " + std::to_string(a + 1) + " (expected column " +
            std::to_string(e + 1) + ")";
      return false;
    }
    ++a;
    ++e;
  }
  if (a != actual.size()) {
    why = "more text from column " + std::to_string(a + 1);
    return false;
  }
  return true;
}

// ------------------------------------------------------------- parsing

struct Expected {
  int docLine = 0;
  std::string text;
};

// One run of the executable.
struct Exchange {
  int docLine = 0;
  bool commandLine = false;        // started by "$ pelo-native ..."
  std::vector<std::string> args;   // commandLine only
  std::string stdinFile;           // commandLine only: "< FILE", relative to the sandbox
  std::vector<std::string> input;  // "> " lines before the first "< " line
  std::vector<std::string> later;  // "> " lines after the first "< " line
  std::vector<Expected> expected;
  std::optional<int> exitStatus;
};

struct Step {
  int docLine = 0;
  std::string shell;  // a shell command, or empty for an exchange
  Exchange exchange;
};

struct Block {
  int docLine = 0;
  bool continued = false;
  std::vector<Step> steps;
};

struct ParsedDoc {
  std::vector<Block> blocks;
  std::string error;  // the first mistake in the examples' form, with its line
};

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word)
    words.push_back(word);
  return words;
}

ParsedDoc parseExamples(std::string_view doc) {
  ParsedDoc parsed;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= doc.size()) {
    size_t lf = doc.find('\n', start);
    if (lf == std::string_view::npos) lf = doc.size();
    lines.emplace_back(doc.substr(start, lf - start));
    start = lf + 1;
  }
  auto mistake = [&](size_t index, const std::string& what) {
    parsed.error = "docs/protocol.md:" + std::to_string(index + 1) + ": " + what;
    return parsed;
  };
  Block* block = nullptr;
  std::optional<Exchange> open;
  auto closeExchange = [&] {
    if (open) {
      Step step;
      step.docLine = open->docLine;
      step.exchange = std::move(*open);
      block->steps.push_back(std::move(step));
      open.reset();
    }
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (block == nullptr) {
      if (line.starts_with("```pelo")) {
        std::vector<std::string> info = splitWords(std::string_view(line).substr(3));
        if (info[0] != "pelo" || info.size() > 2 || (info.size() == 2 && info[1] != "continued")) {
          return mistake(i, "an example block is `pelo` or `pelo continued`");
        }
        parsed.blocks.emplace_back();
        block = &parsed.blocks.back();
        block->docLine = static_cast<int>(i + 1);
        block->continued = info.size() == 2;
      }
      continue;
    }
    const int docLine = static_cast<int>(i + 1);
    if (line == "```") {
      closeExchange();
      if (block->steps.empty()) return mistake(i, "an empty example block");
      block = nullptr;
    } else if (line.empty()) {
      closeExchange();
    } else if (line.starts_with("# ")) {
      // A comment for the reader.
    } else if (line.starts_with("$ ")) {
      closeExchange();
      std::vector<std::string> words = splitWords(std::string_view(line).substr(2));
      if (!words.empty() && words[0] == "pelo-native") {
        Exchange x;
        x.docLine = docLine;
        x.commandLine = true;
        for (size_t w = 1; w < words.size(); ++w) {
          if (words[w] == "<") {
            if (w + 2 != words.size()) return mistake(i, "`< FILE` ends the command line");
            x.stdinFile = words[w + 1];
            break;
          }
          x.args.push_back(words[w]);
        }
        open = std::move(x);
      } else {
        Step step;
        step.docLine = docLine;
        step.shell = line.substr(2);
        block->steps.push_back(std::move(step));
      }
    } else if (line == ">" || line.starts_with("> ")) {
      std::string text = line.size() > 2 ? line.substr(2) : "";
      if (!open) {
        open = Exchange{};
        open->docLine = docLine;
      }
      if (open->commandLine && open->stdinFile.empty() && open->expected.empty()) {
        return mistake(i, "a command-line run reads no input lines; use `< FILE`");
      }
      if (open->expected.empty()) {
        open->input.push_back(std::move(text));
      } else if (open->expected.size() == 1) {
        open->later.push_back(std::move(text));
      } else {
        return mistake(i, "later input is written after the first output line only");
      }
    } else if (line == "<" || line.starts_with("< ")) {
      if (!open) return mistake(i, "an output line without a run");
      open->expected.push_back(Expected{docLine, line.size() > 2 ? line.substr(2) : ""});
    } else if (line.starts_with("exit ")) {
      if (!open || open->expected.empty()) return mistake(i, "an exit status without a run");
      open->exitStatus = std::atoi(line.c_str() + 5);
      closeExchange();
    } else {
      return mistake(i, "not an example line: " + line);
    }
  }
  if (block != nullptr) return mistake(lines.size() - 1, "an example block is never closed");
  for (const Block& b : parsed.blocks) {
    for (const Step& s : b.steps) {
      if (s.shell.empty() && s.exchange.expected.empty()) {
        parsed.error = "docs/protocol.md:" + std::to_string(s.docLine) + ": a run without output";
        return parsed;
      }
    }
  }
  return parsed;
}

// ------------------------------------------------------------- running

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// A temporary directory with `ws`, the dated copy of examples/workspace.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "pelo-doc-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
    std::error_code error;
    fs::copy(fs::path(PELO_SOURCE_DIR) / "examples/workspace", fs::path(path_) / "ws",
             fs::copy_options::recursive, error);
    ready_ = made != nullptr && !error;
    for (auto it = fs::recursive_directory_iterator(fs::path(path_) / "ws", error);
         ready_ && !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      struct timespec times[2] = {{SANDBOX_MTIME_SECONDS, 0}, {SANDBOX_MTIME_SECONDS, 0}};
      if (::utimensat(AT_FDCWD, it->path().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        ready_ = false;
      }
    }
    if (error) ready_ = false;
  }
  ~Sandbox() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }
  // Keeps git from finding a repository above the sandbox.
  std::string gitCeiling() const { return "GIT_CEILING_DIRECTORIES=" + path_; }

 private:
  std::string path_;
  bool ready_ = false;
};

void runShell(const Sandbox& sandbox, const Step& step) {
  std::string command = "cd '" + sandbox.path() + "' && " + sandbox.gitCeiling() + " && export " +
                        "GIT_CEILING_DIRECTORIES && ( " + step.shell + " ) >/dev/null";
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << "docs/protocol.md:" << step.docLine << ": $ " << step.shell;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += line + "\n";
  return text;
}

void runExchange(const Sandbox& sandbox, const Exchange& x) {
  const std::string where = "docs/protocol.md:" + std::to_string(x.docLine);
  auto withSandbox = [&](const std::string& text) {
    return replaceAll(text, "<sandbox>", sandbox.path());
  };
  PeloOptions options;
  options.workingDirectory = sandbox.path();
  options.env.push_back(sandbox.gitCeiling());
  std::string input;
  if (x.commandLine) {
    options.args = x.args;
    if (x.stdinFile.empty()) {
      // Input is waiting and stays open: a switch that read it would hang.
      options.keepStdinOpen = true;
      input = "{\"op\":\"handshake\"}\n";
    } else {
      input = readText(sandbox.path() + "/" + x.stdinFile);
    }
  } else {
    input = withSandbox(joinLines(x.input));
  }
  if (!x.later.empty()) options.afterFirstLine = withSandbox(joinLines(x.later));
  PeloRun run = runPelo(input, options);

  EXPECT_EQ(run.err, "") << where << ": nothing is ever written to standard error";
  EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << where << ": every line ends in LF";
  std::vector<std::string> actual = run.lines();
  for (size_t i = 0; i < std::max(actual.size(), x.expected.size()); ++i) {
    if (i >= x.expected.size()) {
      ADD_FAILURE() << where << ": an output line the example does not show:\n  " << actual[i];
      continue;
    }
    const Expected& e = x.expected[i];
    if (i >= actual.size()) {
      ADD_FAILURE() << "docs/protocol.md:" << e.docLine << ": this line never came:\n  "
                    << e.text;
      continue;
    }
    std::string why;
    EXPECT_TRUE(matchesExample(withSandbox(e.text), actual[i], why))
        << "docs/protocol.md:" << e.docLine << ": " << why << "\n  expected: " << e.text
        << "\n  actual:   " << actual[i];
  }

  // The exit status: as stated, and always the one the last line calls for.
  if (x.exitStatus) {
    EXPECT_EQ(run.exitStatus, *x.exitStatus) << where;
  }
  if (!actual.empty() && actual.back().starts_with("{")) {
    Result<JsonValue> last = parseJson(actual.back());
    ASSERT_TRUE(last.ok()) << where << ": the last line is not JSON";
    EXPECT_EQ(run.exitStatus, last->memberIsTrue("ok") ? 0 : 2)
        << where << ": exit status 0 exactly when \"ok\" is true";
  } else if (!x.exitStatus) {
    EXPECT_EQ(run.exitStatus, 0) << where;
  }
}

// ------------------------------------------------------------- tests

TEST(ProtocolDocTest, PlaceholdersMatchOnlyValuesOfTheirKind) {
  struct Case {
    const char* name;
    std::string expected;
    std::string actual;
    bool matches;
  };
  const std::string hex64(64, 'a');
  const Case cases[] = {
      {"literal line", "{\"ok\":true}", "{\"ok\":true}", true},
      {"literal difference", "{\"ok\":true}", "{\"ok\":false}", false},
      {"actual longer", "{\"ok\":true}", "{\"ok\":true}x", false},
      {"actual shorter", "{\"ok\":true}", "{\"ok\":true", false},
      {"int", "{\"ms\":<int>}", "{\"ms\":26}", true},
      {"negative int", "{\"mtimeMs\":<int>}", "{\"mtimeMs\":-1}", true},
      {"int is not a fraction", "{\"ms\":<int>}", "{\"ms\":2.5}", false},
      {"int is not a string", "{\"ms\":<int>}", "{\"ms\":\"26\"}", false},
      {"int is not null", "{\"ms\":<int>}", "{\"ms\":null}", false},
      {"number with fraction", "{\"totalMs\":<number>}", "{\"totalMs\":72.4}", true},
      {"number integral", "{\"totalMs\":<number>}", "{\"totalMs\":12.0}", true},
      {"number with exponent", "[<number>]", "[1.5e-7]", true},
      {"number is not null", "{\"totalMs\":<number>}", "{\"totalMs\":null}", false},
      {"number needs fraction digits", "[<number>]", "[1.]", false},
      {"sha256", "\"<sha256>\"", "\"" + hex64 + "\"", true},
      {"sha256 too short", "\"<sha256>\"", "\"" + hex64.substr(1) + "\"", false},
      {"sha256 too long", "\"<sha256>\"", "\"" + hex64 + "a\"", false},
      {"sha256 upper case", "\"<sha256>\"", "\"" + std::string(64, 'A') + "\"", false},
      {"sha256 is not null", "<sha256>", "null", false},
      {"text to the closing quote", "{\"message\":\"nope: <text>\"}",
       "{\"message\":\"nope: No such file or directory\"}", true},
      {"text may be empty", "\"<text>\"", "\"\"", true},
      {"text over an escaped quote", "\"<text>\",1", "\"a\\\"b\",1", true},
      {"text keeps the prefix", "{\"message\":\"nope: <text>\"}", "{\"message\":\"other\"}",
       false},
      {"text needs its closing quote", "\"<text>\"", "\"abc", false},
      {"two placeholders", "{\"a\":<int>,\"b\":<number>}", "{\"a\":1,\"b\":0.5}", true},
      {"unknown placeholder", "{\"a\":<integer>}", "{\"a\":1}", false},
      {"not a placeholder", "(<=256)", "(<=256)", true},
      {"angle brackets in text", "<div>", "<div>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(matchesExample(c.expected, c.actual, why), c.matches) << why;
  }
}

TEST(ProtocolDocTest, ExampleBlocksAreReadAsRuns) {
  const std::string doc =
      "Text before.\n"
      "```json\n"
      "> {\"not\":\"an example\"}\n"
      "```\n"
      "```pelo\n"
      "# a comment\n"
      "$ touch ws/x\n"
      "> {\"op\":\"handshake\"}\n"
      "< {\"ok\":true}\n"
      "\n"
      "> {\n"
      ">   \"op\": \"impact\"\n"
      "> }\n"
      "< {\"phase\":\"hash\"}\n"
      "> {\"type\":\"cancel\"}\n"
      "< {\"ok\":false}\n"
      "exit 2\n"
      "$ pelo-native --help x < req.json\n"
      "< line one\n"
      "<\n"
      "```\n"
      "```pelo continued\n"
      "$ pelo-native --version\n"
      "< pelo-native 0.1.0\n"
      "```\n";
  ParsedDoc parsed = parseExamples(doc);
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.blocks.size(), 2u);
  const Block& first = parsed.blocks[0];
  EXPECT_FALSE(first.continued);
  EXPECT_EQ(first.docLine, 5);
  ASSERT_EQ(first.steps.size(), 4u);
  EXPECT_EQ(first.steps[0].shell, "touch ws/x");
  const Exchange& handshake = first.steps[1].exchange;
  EXPECT_EQ(handshake.input, std::vector<std::string>{"{\"op\":\"handshake\"}"});
  ASSERT_EQ(handshake.expected.size(), 1u);
  EXPECT_EQ(handshake.expected[0].text, "{\"ok\":true}");
  EXPECT_EQ(handshake.expected[0].docLine, 9);
  EXPECT_FALSE(handshake.exitStatus.has_value());
  const Exchange& cancelled = first.steps[2].exchange;
  EXPECT_EQ(cancelled.input,
            (std::vector<std::string>{"{", "  \"op\": \"impact\"", "}"}));
  EXPECT_EQ(cancelled.later, std::vector<std::string>{"{\"type\":\"cancel\"}"});
  EXPECT_EQ(cancelled.expected.size(), 2u);
  EXPECT_EQ(cancelled.exitStatus, 2);
  const Exchange& help = first.steps[3].exchange;
  EXPECT_TRUE(help.commandLine);
  EXPECT_EQ(help.args, (std::vector<std::string>{"--help", "x"}));
  EXPECT_EQ(help.stdinFile, "req.json");
  ASSERT_EQ(help.expected.size(), 2u);
  EXPECT_EQ(help.expected[1].text, "");
  EXPECT_TRUE(parsed.blocks[1].continued);
}

TEST(ProtocolDocTest, MistakesInTheExampleFormAreReported) {
  struct Case {
    const char* name;
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {"unknown line", "```pelo\n> {}\n< {}\nok\n```\n", "docs/protocol.md:4: not an example line: ok"},
      {"output before any run", "```pelo\n< {}\n```\n",
       "docs/protocol.md:2: an output line without a run"},
      {"input after the second output line", "```pelo\n> a\n< b\n< c\n> d\n< e\n```\n",
       "docs/protocol.md:5: later input is written after the first output line only"},
      {"input lines for a command-line run", "```pelo\n$ pelo-native --help\n> x\n```\n",
       "docs/protocol.md:3: a command-line run reads no input lines; use `< FILE`"},
      {"a run without output", "```pelo\n> {}\n```\n",
       "docs/protocol.md:2: a run without output"},
      {"never closed", "```pelo\n> {}\n< {}\n", "docs/protocol.md:4: an example block is never closed"},
      {"unknown block kind", "```pelo later\n> {}\n< {}\n```\n",
       "docs/protocol.md:1: an example block is `pelo` or `pelo continued`"},
      {"empty block", "```pelo\n```\n", "docs/protocol.md:2: an empty example block"},
      {"exit without a run", "```pelo\nexit 0\n```\n",
       "docs/protocol.md:2: an exit status without a run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseExamples(c.doc).error, c.error);
  }
}

TEST(ProtocolDocTest, EveryExampleAnswersAsDocumented) {
  const std::string doc = readText(std::string(PELO_SOURCE_DIR) + "/docs/protocol.md");
  ParsedDoc parsed = parseExamples(doc);
  ASSERT_EQ(parsed.error, "");
  // The page documents every operation by example; an empty parse would pass
  // vacuously.
  size_t exchanges = 0;
  for (const Block& b : parsed.blocks) {
    for (const Step& s : b.steps) exchanges += s.shell.empty() ? 1 : 0;
  }
  ASSERT_GE(exchanges, 40u);

  std::optional<Sandbox> sandbox;
  for (const Block& block : parsed.blocks) {
    SCOPED_TRACE("block at docs/protocol.md:" + std::to_string(block.docLine));
    if (!block.continued || !sandbox) sandbox.emplace();
    ASSERT_TRUE(sandbox->ready()) << "cannot prepare the sandbox";
    for (const Step& step : block.steps) {
      if (!step.shell.empty()) {
        runShell(*sandbox, step);
      } else {
        runExchange(*sandbox, step.exchange);
      }
    }
  }
}

}  // namespace
}  // namespace pelo::native
