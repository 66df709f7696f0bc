// The executable as the runner sees it: bytes in, one line out, exit status.
#include <gtest/gtest.h>

#include "base/json.h"
#include "dispatch/capabilities.h"
#include "support/result_lines.h"
#include "support/run_pelo.h"

namespace pelo::native {
namespace {

using testing::errorLine;
using testing::PeloOptions;
using testing::PeloRun;
using testing::runPelo;

// The exact bytes of the handshake answer, without its LF. Members stand in alphabetical order,
// and the target comes from the build so that the text holds on every platform. All the rest is
// literal: a new capability, error code or version has to be entered here too.
std::string descriptorLine() {
  return std::string(
             "{\"capabilities\":[\"discover\",\"hash\",\"grep\",\"strip\",\"impact\"],"
             "\"errorCodes\":[\"startup\",\"bad-request\",\"unknown-op\","
             "\"graph\",\"schedule\",\"worker\",\"evidence\",\"version-mismatch\","
             "\"payload-too-large\"],\"maxRequestBytes\":67108864,\"name\":\"pelo-native\","
             "\"ok\":true,\"progress\":true,\"protocol\":1,\"protocols\":[1,2],\"statuses\":["
             "\"ok\",\"incomplete\",\"infra-failure\",\"test-failure\",\"cancelled\",\"timeout\"],"
             "\"target\":\"") +
         dispatch::buildTarget() + "\",\"version\":\"0.1.0\"}";
}

// Compares the whole output, so a second line, a missing LF or anything on standard error fails
// the test, not just a wrong answer.
void expectOneLine(const PeloRun& run, const std::string& line, int status) {
  EXPECT_EQ(run.out, line + "\n");
  EXPECT_EQ(run.exitStatus, status);
  EXPECT_EQ(run.err, "");
}

TEST(EndToEndTest, HandshakeSwitchAnywhereIgnoresInput) {
  // The switch first, last and followed by unknown arguments. Had the waiting cancel request been
  // served instead, the answer would be unknown-op with status 2, so the descriptor with status 0
  // shows that the switch decided.
  const std::vector<std::vector<std::string>> argSets = {
      {"--handshake"}, {"x", "--handshake"}, {"--handshake", "--other", "y"}};
  for (const auto& args : argSets) {
    PeloOptions options;
    options.args = args;
    options.keepStdinOpen = true;  // input is waiting but must not be read
    PeloRun run = runPelo("{\"op\":\"cancel\"}\n", options);
    expectOneLine(run, descriptorLine(), 0);
  }
}

// The switches for people: each prints its text and exits 0 without reading
// the input that is waiting; --handshake keeps its meaning beside them, and
// anything that is not exactly a switch is ignored (the request is served).
TEST(EndToEndTest, CommandLineSwitches) {
  // The version number is spelled out here and in descriptorLine(), so a version change touches
  // both.
  const std::string version = "pelo-native 0.1.0\n";
  const std::string usageStart = "Usage: pelo-native [--handshake | --version | --help]\n";
  const std::string usageEnd = "Reference: docs/protocol.md\n";
  const std::string served = descriptorLine() + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Descriptor stands for two routes to the same bytes: the --handshake switch, and the waiting
    // handshake request being served because no argument was a switch.
    enum { Version, Usage, Descriptor } prints;
  };
  // Precedence is handshake, then help, then version, whatever the order of the arguments:
  // --version --help prints the usage although --version comes first.
  const Case cases[] = {
      {"version", {"--version"}, Case::Version},
      {"version after another argument", {"run", "--version"}, Case::Version},
      {"help", {"--help"}, Case::Usage},
      {"help wins over version", {"--version", "--help"}, Case::Usage},
      {"handshake wins over help", {"--help", "--handshake"}, Case::Descriptor},
      {"handshake wins over version", {"--version", "--handshake"}, Case::Descriptor},
      {"a short form is no switch", {"-v"}, Case::Descriptor},
      {"case matters", {"--Version"}, Case::Descriptor},
      {"a value is no switch", {"--help=all"}, Case::Descriptor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeloOptions options;
    options.args = c.args;
    // A request is waiting and the input stays open: a switch that read it
    // would answer the request, or wait for the end of the input for ever.
    options.keepStdinOpen = true;
    PeloRun run = runPelo("{\"op\":\"handshake\"}\n", options);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    switch (c.prints) {
      case Case::Version:
        EXPECT_EQ(run.out, version);
        break;
      case Case::Usage:
        // Only the first and last lines of the usage are fixed, so the text between them can
        // change freely. The search below makes sure no descriptor is printed along with it.
        EXPECT_TRUE(run.out.starts_with(usageStart)) << run.out;
        EXPECT_TRUE(run.out.ends_with(usageEnd)) << run.out;
        EXPECT_EQ(run.out.find("{\"capabilities\""), std::string::npos) << run.out;
        break;
      case Case::Descriptor:
        EXPECT_EQ(run.out, served);
        break;
    }
  }
}

// --version reads the version from the same place as the handshake.
TEST(EndToEndTest, VersionSwitchAgreesWithTheHandshake) {
  PeloOptions handshake;
  handshake.args = {"--handshake"};
  // The answer has to be parsed, not compared with descriptorLine(), so that this test keeps
  // working unchanged when the version moves. at(0) throws if the run printed nothing, which fails
  // the test instead of reading past the end.
  Result<JsonValue> descriptor = parseJson(runPelo("", handshake).lines().at(0));
  ASSERT_TRUE(descriptor.ok());
  PeloOptions version;
  version.args = {"--version"};
  // Rebuilds the switch's output from the descriptor: name, one space, version and LF, as in
  // "pelo-native 0.1.0".
  EXPECT_EQ(runPelo("", version).out, descriptor->get("name")->asString() + " " +
                                          descriptor->get("version")->asString() + "\n");
}

TEST(EndToEndTest, ProtocolOneAnswers) {
  struct Case {
    const char* name;
    // A std::string rather than a C string because of the NUL case: it is built with an explicit
    // length of 2, while a plain literal would end at the first NUL and turn into the empty input.
    std::string in;
    std::string line;
    // 0 where the descriptor is the answer, 2 for each error line.
    int status;
  };
  const std::string envelopeEof =
      errorLine("bad-request", "invalid request envelope: EOF while parsing a value at line 1 "
                               "column 0");
  // Columns count from 1 and point at the last byte consumed. For protocol -1, the text up to the
  // colon takes 29 bytes and the number ends at column 31. In the nesting case 22 bytes precede
  // the brackets, so column 149 is the 127th bracket, which with the enclosing object makes level
  // 128. The rows also fix the order of checks: a malformed envelope comes first, then the
  // protocol number, then the operation name. A v that is a string, a fraction or negative does
  // not select protocol 2.
  const Case cases[] = {
      {"handshake op", "{\"op\":\"handshake\"}\n", descriptorLine(), 0},
      {"handshake array form", "[\"handshake\"]", descriptorLine(), 0},
      {"handshake protocol 1", "{\"op\":\"handshake\",\"protocol\":1}", descriptorLine(), 0},
      {"handshake protocol null", "{\"protocol\":null,\"op\":\"handshake\"}", descriptorLine(), 0},
      {"empty input", "", envelopeEof, 2},
      {"only whitespace lines", "\n\n",
       errorLine("bad-request",
                 "invalid request envelope: EOF while parsing a value at line 3 column 0"),
       2},
      {"cancel is not an operation", "{\"op\":\"cancel\"}",
       "{\"error\":{\"code\":\"unknown-op\",\"message\":\"unsupported op: cancel\"},\"ok\":false,"
       "\"protocol\":1}",
       2},
      {"names are case-sensitive", "{\"op\":\"Hash\"}",
       errorLine("unknown-op", "unsupported op: Hash"), 2},
      {"protocol mismatch before the name", "{\"op\":\"handshake\",\"protocol\":2}",
       errorLine("protocol-mismatch", "request protocol 2, native 1"), 2},
      {"protocol 7", "{\"op\":\"nope\",\"protocol\":7}",
       errorLine("protocol-mismatch", "request protocol 7, native 1"), 2},
      {"negative protocol", "{\"op\":\"handshake\",\"protocol\":-1}",
       errorLine("bad-request",
                 "invalid request envelope: invalid value: integer `-1`, expected u32 at line 1 "
                 "column 31"),
       2},
      {"protocol beyond 32 bits", "{\"op\":\"handshake\",\"protocol\":4294967296}",
       errorLine("bad-request",
                 "invalid request envelope: invalid value: integer `4294967296`, expected u32 at "
                 "line 1 column 39"),
       2},
      {"protocol as a string", "{\"op\":\"grep\",\"protocol\":\"1\"}",
       errorLine("bad-request",
                 "invalid request envelope: invalid type: string \"1\", expected u32 at line 1 "
                 "column 27"),
       2},
      {"duplicate op", "{\"op\":\"grep\",\"op\":\"hash\"}",
       errorLine("bad-request", "invalid request envelope: duplicate field `op` at line 1 column 17"),
       2},
      {"syntax error in an operation field", "{\"op\":\"grep\",\"files\":[,]}",
       errorLine("bad-request", "invalid request envelope: expected value at line 1 column 23"), 2},
      {"trailing text", "{\"op\":\"hash\",\"root\":\"r\",\"files\":[]} x",
       errorLine("bad-request",
                 "invalid request envelope: trailing characters at line 1 column 37"),
       2},
      {"missing op", "{}",
       errorLine("bad-request", "invalid request envelope: missing field `op` at line 1 column 2"),
       2},
      {"garbage bytes", "\xff\xfe",
       errorLine("bad-request", "invalid request envelope: expected value at line 1 column 1"), 2},
      {"NUL bytes", std::string("\0\0", 2),
       errorLine("bad-request", "invalid request envelope: expected value at line 1 column 1"), 2},
      {"truncated JSON", "{\"op\":\"hand",
       errorLine("bad-request",
                 "invalid request envelope: EOF while parsing a string at line 1 column 11"),
       2},
      {"128 levels of nesting", std::string(128, '['),
       errorLine("bad-request",
                 "invalid request envelope: invalid type: sequence, expected a string at line 1 "
                 "column 1"),
       2},
      {"128 levels inside a member",
       "{\"op\":\"handshake\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       errorLine("bad-request",
                 "invalid request envelope: recursion limit exceeded at line 1 column 149"),
       2},
      {"only the first complete line is the request", "{\"op\":\"cancel\"}\n{\"op\":\"handshake\"}\n",
       errorLine("unknown-op", "unsupported op: cancel"), 2},
      {"a request spread over lines", "{\n  \"op\": \"handshake\"\n}\n", descriptorLine(), 0},
      {"v as a string is protocol 1", "{\"v\":\"2\",\"op\":\"cancel\"}",
       errorLine("unknown-op", "unsupported op: cancel"), 2},
      {"v with a fraction is protocol 1", "{\"v\":2.0,\"op\":\"handshake\"}", descriptorLine(), 0},
      {"negative v is protocol 1", "{\"v\":-2,\"op\":\"handshake\"}", descriptorLine(), 0},
  };
  // Each row runs its own process, so no row depends on what an earlier one left behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectOneLine(runPelo(c.in), c.line, c.status);
  }
}

// The expected line is the one an empty input gets in ProtocolOneAnswers: a caller that provides
// no standard input still receives a regular error answer and status 2.
TEST(EndToEndTest, ClosedStandardInputReadsAsEmpty) {
  PeloOptions options;
  options.noStdin = true;
  expectOneLine(runPelo("", options),
                errorLine("bad-request",
                          "invalid request envelope: EOF while parsing a value at line 1 column 0"),
                2);
}

// The rows fix which complaint wins when several apply. The version is checked before the ids,
// since v 0 arrives without any; the requestId before the operation, since the 257-byte row has
// none; and the payload's type before the operation's name, since x is unknown too.
TEST(EndToEndTest, ProtocolTwoValidation) {
  struct Case {
    const char* name;
    std::string in;
    std::string line;
  };
  // candidate, request and project are raw JSON, so a string brings its own quotes and null, 5 or
  // an object can be passed as they are. The code and message are inserted without escaping and
  // must not need any. The answer says v 2 even when the request named another version.
  auto failure = [](const std::string& candidate, const std::string& code,
                    const std::string& message, const std::string& request,
                    const std::string& project = "null") {
    return "{\"candidateId\":" + candidate + ",\"error\":{\"code\":\"" + code +
           "\",\"message\":\"" + message + "\"},\"ok\":false,\"payload\":null,\"projectId\":" +
           project + ",\"requestId\":" + request +
           ",\"snapshotId\":null,\"status\":\"infra-failure\",\"type\":\"result\",\"v\":2}";
  };
  // Ids are echoed as received, even the ones being refused: the number 5, the empty string and
  // the 257-byte text all come back. An absent payload is accepted, as the unknown op row shows,
  // but null is not. The action counts only when op is absent; an op of the wrong type is not
  // replaced by it.
  const Case cases[] = {
      {"v 1", "{\"v\":1,\"requestId\":\"r1\",\"candidateId\":\"c1\",\"op\":\"handshake\"}",
       failure("\"c1\"", "version-mismatch", "request v1, native speaks 2", "\"r1\"")},
      {"v 0 echoes nothing present", "{\"v\":0}",
       failure("null", "version-mismatch", "request v0, native speaks 2", "null")},
      {"v 3", "{\"v\":3,\"projectId\":{\"a\":[1]}}",
       failure("null", "version-mismatch", "request v3, native speaks 2", "null",
               "{\"a\":[1]}")},
      {"empty requestId", "{\"v\":2,\"requestId\":\"\",\"candidateId\":\"c\",\"op\":\"x\"}",
       failure("\"c\"", "bad-request", "requestId must be a non-empty string (<=256)", "\"\"")},
      {"numeric requestId", "{\"v\":2,\"requestId\":5,\"candidateId\":\"c\",\"op\":\"x\"}",
       failure("\"c\"", "bad-request", "requestId must be a non-empty string (<=256)", "5")},
      {"257-byte requestId",
       "{\"v\":2,\"requestId\":\"" + std::string(257, 'a') + "\",\"candidateId\":\"c\"}",
       failure("\"c\"", "bad-request", "requestId must be a non-empty string (<=256)",
               "\"" + std::string(257, 'a') + "\"")},
      {"missing candidateId", "{\"v\":2,\"requestId\":\"r\",\"op\":\"x\"}",
       failure("null", "bad-request", "candidateId must be a non-empty string (<=256)", "\"r\"")},
      {"op not a string beats a good action",
       "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",\"op\":5,\"action\":\"grep\"}",
       failure("\"c\"", "bad-request", "missing op/action", "\"r\"")},
      {"no op nor action", "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\"}",
       failure("\"c\"", "bad-request", "missing op/action", "\"r\"")},
      {"payload an array",
       "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",\"op\":\"x\",\"payload\":[]}",
       failure("\"c\"", "bad-request", "payload must be an object", "\"r\"")},
      {"payload null",
       "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",\"op\":\"x\",\"payload\":null}",
       failure("\"c\"", "bad-request", "payload must be an object", "\"r\"")},
      {"unknown op", "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",\"op\":\"cancel\"}",
       failure("\"c\"", "unknown-op", "unsupported op: cancel", "\"r\"")},
      {"action used when op is absent",
       "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",\"action\":\"nope\"}",
       failure("\"c\"", "unknown-op", "unsupported op: nope", "\"r\"")},
      {"protocol 2 inside the payload",
       "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",\"op\":\"handshake\","
       "\"payload\":{\"protocol\":2}}",
       failure("\"c\"", "version-mismatch", "request protocol 2, native 1", "\"r\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row is accepted, so the status is the constant 2 and the table needs no column for it.
    expectOneLine(runPelo(c.in), c.line, 2);
  }
}

// Both ids have 86 characters, so only a count of bytes can tell them apart: 255 + 1 = 256 is just
// within the limit, 255 + 3 = 258 is beyond it.
TEST(EndToEndTest, MultiByteRequestIdCountsBytes) {
  std::string euro = "\xe2\x82\xac";  // 3 bytes
  std::string ok;
  for (int i = 0; i < 85; ++i) ok += euro;  // 255 bytes
  PeloRun accepted = runPelo("{\"v\":2,\"requestId\":\"" + ok + "a\",\"candidateId\":\"c\","
                             "\"op\":\"handshake\"}");
  EXPECT_EQ(accepted.exitStatus, 0) << accepted.out;
  PeloRun refused = runPelo("{\"v\":2,\"requestId\":\"" + ok + euro + "\",\"candidateId\":\"c\","
                            "\"op\":\"handshake\"}");
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_NE(refused.out.find("requestId must be a non-empty string (<=256)"), std::string::npos);
}

TEST(EndToEndTest, ProtocolTwoHandshakeWrapsTheDescriptor) {
  PeloRun run = runPelo(
      "{\"v\":2,\"requestId\":\"r\",\"candidateId\":\"c\",\"projectId\":[\"p\"],\"snapshotId\":7,"
      "\"action\":\"handshake\"}\n");
  ASSERT_EQ(run.exitStatus, 0);
  Result<JsonValue> parsed = parseJson(run.out);
  ASSERT_TRUE(parsed.ok()) << run.out;
  JsonValue response = parsed.value();
  // A copy, so that erasing members from the payload and from the response below does not affect
  // the other.
  JsonValue payload = *response.get("payload");
  // Has to stop the test when the member is absent, because the next line dereferences the
  // pointer. The time differs from run to run, so only its type is checked and it is erased before
  // the comparison.
  ASSERT_TRUE(payload.get("elapsedMs") != nullptr);
  EXPECT_TRUE(payload.get("elapsedMs")->isUnsigned());
  EXPECT_EQ(payload.get("protocol"), nullptr);
  // The descriptor's members, "protocol" removed and "elapsedMs" added; the
  // projectId and snapshotId offered to the payload are ignored by the handshake.
  JsonValue descriptor = parseJson(descriptorLine()).value();
  descriptor.asObject().erase("protocol");
  payload.asObject().erase("elapsedMs");
  EXPECT_EQ(payload, descriptor);
  response.asObject().erase("payload");
  // What is left is the envelope alone. The projectId and snapshotId return as the array and the
  // number that were sent, not turned into strings.
  EXPECT_EQ(toJson(response),
            "{\"candidateId\":\"c\",\"ok\":true,\"projectId\":[\"p\"],\"requestId\":\"r\","
            "\"snapshotId\":7,\"status\":\"ok\",\"type\":\"result\",\"v\":2}");
  EXPECT_EQ(run.out.back(), '\n');
  // The first LF is also the last byte, so the answer is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
}

TEST(EndToEndTest, SizeLimitIsExactToTheByte) {
  // 64 * 1024 * 1024, the same number the descriptor announces as maxRequestBytes.
  const size_t limit = 67'108'864;
  // A valid request of exactly `total` bytes including its LF.
  auto requestOf = [](size_t total) {
    std::string head = "{\"op\":\"cancel\",\"pad\":\"";
    std::string tail = "\"}\n";
    // The head has 22 bytes and the tail 3, so at the limit the padding is 67108839 bytes. A total
    // below 25 would wrap around, as size_t is unsigned.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  // An unknown-op answer proves that the request was read to its end and parsed; a cut-off one
  // would give an EOF error. The LF counts towards the limit, so the next request is one byte too
  // long.
  expectOneLine(runPelo(requestOf(limit)), errorLine("unknown-op", "unsupported op: cancel"), 2);
  const std::string tooLarge =
      errorLine("payload-too-large", "request exceeds 67108864 bytes");
  expectOneLine(runPelo(requestOf(limit + 1)), tooLarge, 2);
  // A line without LF longer than the limit, the writer keeping the stream
  // open: the answer comes after reading one byte past the limit.
  PeloOptions open;
  open.keepStdinOpen = true;
  // Blank input within the limit gets an EOF error, so this answer shows that the size is judged
  // before the content.
  expectOneLine(runPelo(std::string(limit + 100, ' '), open), tooLarge, 2);
}

TEST(EndToEndTest, ClosedOutputDoesNotKillTheProcess) {
  // The runner has gone before the answer is written: the write fails
  // quietly and the exit status still reflects the response.
  PeloOptions options;
  // On POSIX, writing to a pipe without a reader raises SIGPIPE, whose default action ends the
  // process before it can return its own status.
  options.outputReaderClosed = true;
  for (const char* in : {"{\"op\":\"handshake\"}", "{\"op\":\"cancel\"}"}) {
    PeloRun run = runPelo(in, options);
    // in[7] is the first letter of the operation name: h for handshake, which succeeds with 0, and
    // c for cancel, which is refused with 2.
    EXPECT_EQ(run.exitStatus, in[7] == 'h' ? 0 : 2) << in;
  }
}

}  // namespace
}  // namespace pelo::native
