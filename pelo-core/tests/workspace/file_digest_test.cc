#include "workspace/file_digest.h"

#include <gtest/gtest.h>

#include "support/temp_workspace.h"

namespace pelo::workspace {
namespace {

using testing::TempWorkspace;
using testing::tempDir;
using testing::tempFile;

TEST(DigestFileTest, StreamsWholeFilesAcrossBufferBoundaries) {
  // Expected values from sha256sum.
  struct Case {
    const char* name;
    std::string content;
    const char* sha256;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"one buffer", std::string(65536, 'a'),
       "bf718b6f653bebc184e1479f1935b8da974d701b893afcf49e701f3e2f9f9c5a"},
      {"one buffer and a byte", std::string(65537, 'a'),
       "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430"},
      {"two buffers", std::string(131072, 'a'),
       "b44ffb72fcc259676bd80495fef1b44b808ca8f1ffe1b1706a4d7911b0e31f11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempWorkspace ws({tempFile("f", c.content)});
    Result<platform::File, platform::OsError> file =
        platform::Env::system().openRead(ws.path("f"));
    ASSERT_TRUE(file.ok());
    std::optional<std::string> digest = digestOpenFile(file.value());
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, c.sha256);
  }
}

// With the size the status reported, a short read that ends at that size
// ends the digest; any other size hint must still read to the true end.
TEST(DigestFileTest, SizeHintNeverChangesTheDigest) {
  const std::string content(65537, 'a');
  const char* sha256 = "008ffc88d3c96a9f307524eb361e47c5222a887fc45fa0c1fb8d429c5c23b430";
  TempWorkspace ws({tempFile("f", content), tempFile("e", "")});
  struct Case {
    const char* file;
    uint64_t sizeHint;
    const char* sha256;
  };
  const Case cases[] = {
      {"f", 65537, sha256},  // exact
      {"f", 0, sha256},      // unknown
      {"f", 1, sha256},      // stale, too small
      {"f", 65536, sha256},  // stale at a buffer boundary
      {"f", 70000, sha256},  // stale, too large
      {"e", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.sizeHint));
    Result<platform::File, platform::OsError> file =
        platform::Env::system().openRead(ws.path(c.file));
    ASSERT_TRUE(file.ok());
    std::optional<std::string> digest = digestOpenFile(file.value(), c.sizeHint);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, c.sha256);
  }
}

TEST(DigestFileTest, NoDigestForADirectory) {
  TempWorkspace ws({tempDir("d")});
  Result<platform::File, platform::OsError> dir = platform::Env::system().openRead(ws.path("d"));
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(digestOpenFile(dir.value()).has_value());
}

// The cap bounds what is read, whatever the size hint claims: a file that
// grew past what its admission allowed is never hashed whole.
TEST(DigestFileTest, CapAndStopEndTheDigestBetweenReads) {
  const std::string content(3 * 65536 + 5, 'a');
  TempWorkspace ws({tempFile("f", content)});
  struct Case {
    const char* name;
    uint64_t cap;
    int stopAfterCalls;  // the stop test answers true from this call on; -1 never
    const char* expected;
  };
  const Case cases[] = {
      {"cap is the size", content.size(), -1, "digest"},
      {"cap one byte short", content.size() - 1, -1, "too-large"},
      {"cap of zero", 0, -1, "too-large"},
      {"cap inside the first read", 100, -1, "too-large"},
      {"stopped at once", UINT64_MAX, 0, "stopped"},
      {"stopped after two reads", UINT64_MAX, 2, "stopped"},
      {"stop never asked past the end", UINT64_MAX, 4, "digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<platform::File, platform::OsError> file =
        platform::Env::system().openRead(ws.path("f"));
    ASSERT_TRUE(file.ok());
    int calls = 0;
    DigestLimits limits;
    limits.sizeHint = 1;  // stale: the cap, not the hint, must bound the read
    limits.capBytes = c.cap;
    if (c.stopAfterCalls >= 0) {
      limits.stop = [&] { return calls++ >= c.stopAfterCalls; };
    }
    Result<std::string, DigestError> digest = digestOpenFile(file.value(), limits);
    std::string got = digest.ok()                                      ? "digest"
                      : digest.error() == DigestError::TooLarge        ? "too-large"
                      : digest.error() == DigestError::Stopped         ? "stopped"
                                                                       : "read-failed";
    EXPECT_EQ(got, c.expected);
    if (digest.ok()) {
      // From sha256sum.
      EXPECT_EQ(digest.value(), "57e9868f27f157f871507240d3c306c2882a6884d5504223879871fc220c60fa");
    }
  }
}

}  // namespace
}  // namespace pelo::workspace
