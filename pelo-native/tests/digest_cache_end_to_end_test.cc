// The digest cache through the executable: edits that keep as much of a
// file's status as a user or a tool can keep must be seen exactly as without
// the cache, and a run without the cache file reads every file again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/sha256.h"
#include "impact/store/digest_cache.h"
#include "impact/store/layout.h"
#include "impact_project.h"
#include "platform/env.h"
#include "support/temp_workspace.h"

namespace pelo::native {
namespace {

namespace fs = std::filesystem;
using testing::tempFile;

// Every file's change time is set by the kernel when the file is written,
// and nothing can set it back. A digest is recorded only for a file whose
// times are older than the run by the timestamp granularity, so the cases
// below test the cache, not its racy fallback, only once that much time has
// passed since the workspace was written.
// A file's status through an open file: a status by name alone may leave out
// identity and change time (Windows answers it without opening the file).
Result<platform::FileStatus, platform::OsError> openFileStatus(const std::string& path) {
  Result<platform::File, platform::OsError> file = platform::Env::system().openRead(path);
  if (!file.ok()) return fail(file.error());
  return file->status();
}

void waitUntilSettled(Project& p, const Paths& files) {
  platform::Env& env = platform::Env::system();
  int64_t newest = 0;
  for (const std::string& f : files) {
    Result<platform::FileStatus, platform::OsError> st = openFileStatus(p.ws().path(f));
    ASSERT_TRUE(st.ok()) << f;
    ASSERT_NE(st->ctimeNs, 0) << f << ": no change time, so nothing is ever settled";
    newest = std::max({newest, st->mtimeNs, st->ctimeNs});
  }
  for (;;) {
    auto now = static_cast<int64_t>(env.wallClock100ns() * 100);
    if (now > newest + impact::store::TIMESTAMP_GRANULARITY_NS + 100'000'000) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string digestCacheFile(const Project& p) {
  return p.stateDir() + "/cache/" +
         impact::store::digestCacheFileName("web", platform::Env::system().hostName());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The parts of an answer that follow from the digests.
std::string changesOf(const JsonValue& r) {
  return toJson(*r.get("changes")) + toJson(*r.get("reasons")) + toJson(*r.get("plan")) +
         toJson(*r.get("provenUnaffected"));
}

const Paths FILES = {"same-size.ts", "same-second.ts", "replaced.ts", "target.ts",
                     "mover.ts",     "recreated.ts",   "kept.ts"};

std::vector<testing::TempEntry> fourByteFiles() {
  return {tempFile("same-size.ts", "aaaa"), tempFile("same-second.ts", "bbbb"),
          tempFile("replaced.ts", "cccc"),  tempFile("target.ts", "dddd"),
          tempFile("mover.ts", "eeee"),     tempFile("recreated.ts", "ffff"),
          tempFile("kept.ts", "gggg")};
}

TEST(DigestCacheEndToEndTest, EditsThatKeepTheStatusAreSeenAsWithoutTheCache) {
  Project p(fourByteFiles());
  p.request().set("files", JsonArray(FILES.begin(), FILES.end()));
  waitUntilSettled(p, FILES);
  if (::testing::Test::HasFatalFailure()) return;
  JsonValue first = p.run();
  ASSERT_TRUE(first.memberIsTrue("ok")) << toJson(first);
  ASSERT_TRUE(fs::is_regular_file(digestCacheFile(p))) << "the first run records no cache";

  auto root = [&](const std::string& f) { return p.ws().path(f); };
  auto mtime = [&](const std::string& f) { return fs::last_write_time(root(f)); };
  // All edits within the same second as each other, sizes unchanged.
  writeBytes(root("same-size.ts"), "AAAA");
  // The modification time set back as well: only the change time moves.
  fs::file_time_type sameSecond = mtime("same-second.ts");
  writeBytes(root("same-second.ts"), "BBBB");
  fs::last_write_time(root("same-second.ts"), sameSecond);
  // Another file put in its place with the old time (cp; touch -r; mv).
  writeBytes(root("replacement"), "CCCC");
  fs::last_write_time(root("replacement"), mtime("replaced.ts"));
  fs::rename(root("replacement"), root("replaced.ts"));
  // A file of the same size and time moved over another.
  fs::last_write_time(root("mover.ts"), mtime("target.ts"));
  fs::rename(root("mover.ts"), root("target.ts"));
  // Deleted and written again, likely on the inode just freed, with the old time.
  fs::file_time_type recreatedTime = mtime("recreated.ts");
  fs::remove(root("recreated.ts"));
  writeBytes(root("recreated.ts"), "FFFF");
  fs::last_write_time(root("recreated.ts"), recreatedTime);

  // The same request against the same state without the cache file, first,
  // without committing, so that both runs compare with the first run's state.
  fs::copy(p.stateDir(), p.ws().base() + "/uncached", fs::copy_options::recursive);
  fs::remove(p.ws().base() + "/uncached/cache/" + fs::path(digestCacheFile(p)).filename().string());
  JsonObject request = p.request();
  p.request().set("stateDir", p.ws().base() + "/uncached");
  p.request().set("persist", false);
  JsonValue uncached = p.run();
  p.request() = request;
  JsonValue cached = p.run();

  ASSERT_TRUE(cached.memberIsTrue("ok")) << toJson(cached);
  EXPECT_EQ(changesOf(cached), changesOf(uncached));
  EXPECT_EQ(strings(cached.get("changes")->get("modified")),
            (Paths{"recreated.ts", "replaced.ts", "same-second.ts", "same-size.ts", "target.ts"}));
  EXPECT_EQ(strings(cached.get("changes")->get("deleted")), Paths{"mover.ts"});
  EXPECT_EQ(cached.get("metrics")->get("cacheHits")->asUnsigned(), 1u);  // kept.ts
}

TEST(DigestCacheEndToEndTest, ARecordedDigestIsBelievedUntilTheCacheFileIsDeleted) {
  Project p(fourByteFiles());
  p.request().set("files", JsonArray(FILES.begin(), FILES.end()));
  waitUntilSettled(p, FILES);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(p.run().memberIsTrue("ok"));
  p.request().set("persist", false);

  // A cache that says kept.ts holds other bytes, with kept.ts's own status:
  // what the cache would answer if it trusted a stamp it should not.
  platform::Env& env = platform::Env::system();
  Result<platform::FileStatus, platform::OsError> st = openFileStatus(p.ws().path("kept.ts"));
  ASSERT_TRUE(st.ok());
  Result<std::string, platform::OsError> canonical = env.finalPath(p.ws().root());
  ASSERT_TRUE(canonical.ok());
  impact::store::DigestCacheOwner owner{env.hostName(), "web", canonical.value()};
  std::string otherDigest = sha256Hex("not the content");
  impact::store::DigestRecord record{"kept.ts", impact::store::FileStamp::of(st.value()),
                                     otherDigest};
  auto now = static_cast<int64_t>(env.wallClock100ns() * 100);
  writeBytes(digestCacheFile(p), impact::store::serializeDigestCache(owner, now, {&record, 1}));

  JsonValue believed = p.run();
  EXPECT_EQ(strings(believed.get("changes")->get("modified")), Paths{"kept.ts"})
      << "the cache was not consulted";

  fs::remove(digestCacheFile(p));
  JsonValue bypassed = p.run();
  EXPECT_EQ(strings(bypassed.get("changes")->get("modified")), Paths{});
  EXPECT_EQ(bypassed.get("metrics")->get("cacheHits")->asUnsigned(), FILES.size());
}

}  // namespace
}  // namespace pelo::native
