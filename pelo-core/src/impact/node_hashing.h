// Node hashing: the digest of every node and every remembered file of an
// impact run, computed on a pool of worker threads with one progress event
// before they start and the cancel flag read before every claim. Called on
// the request thread; the workers are joined before hashNodes returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "impact/store/digest_cache.h"
#include "platform/env.h"
#include "protocol/context.h"
#include "workspace/root.h"

namespace pelo::impact {

inline constexpr uint32_t MAX_HASH_WORKERS = 8;
inline constexpr uint32_t UNKNOWN_PROCESSOR_HASH_WORKERS = 2;

struct NodeHashOutcome {
  enum class Kind : uint8_t {
    Absent,      // nothing that can be hashed is there: no such path, or not a regular file
    Digest,      // `digest` is the FileDigest of the current content
    Unreadable,  // not a valid RelPath, outside the root, or its content could not be read
  };
  Kind kind = Kind::Absent;
  std::string digest;
  // Digest only: the status of the file the digest belongs to (taken before
  // its first byte was read), and whether the digest came from the digest
  // cache rather than from reading the file.
  std::optional<store::FileStamp> stamp;
  bool reused = false;
};

// 2 when the processor count is unknown (0), else min(count, 8).
uint32_t hashWorkerCount(uint32_t processorCount);

// The outcome for one path below `root`, whose `root` and `canonical` are
// both the canonical root (paths are joined to the resolved form); its
// handle, when set, opens ordinary paths in one step. Never fails. Every kind
// of file other than a regular one (directory, FIFO, socket, device) is
// Absent, or Unreadable when it lies outside the root, and is never opened for
// reading, so a FIFO cannot block a worker. With `cancel`, a set flag ends
// the digest of a large file between two reads (the outcome is then
// Unreadable, and the run is cancelled anyway).
NodeHashOutcome hashNode(platform::Env& env, const workspace::WorkspaceRoot& root,
                         std::string_view relPath, const std::atomic<bool>* cancel = nullptr);

// Sends {"phase":"hash","total":N,"type":"progress"}, then hashes `paths`
// (ascending by bytes, no duplicates) below root.canonical (with root.handle
// when there is one) on `workerCount` workers (started whatever the number
// of paths). One outcome per path, in the same order. Nothing when the
// cancel flag was set by the time every worker had stopped; workers stop
// claiming as soon as they see it, so at most one more path per worker is
// hashed after a cancel.
//
// With a `cache` (and a root handle), a path whose cache entry is settled and
// whose file, reached through real directories below the root handle, has
// exactly the entry's stamp now, takes the entry's digest without being
// read. Every other path is hashed as without a cache, so the outcomes are
// the same either way.
// The cache's entries checked ahead of the hashing: on a warm run nearly
// every node's file is only asked for its status, and that can start as soon
// as the cache is loaded, on a core that is otherwise idle while the graph is
// decoded and built. Each entry's file is asked as hashNodes would ask it, in
// the cache's path order; the hashing then takes the verdicts of the entries
// checked so far and asks for the rest itself.
class CacheCheck {
 public:
  // Checks `cache`'s entries below `root` (as given to hashNodes) until every
  // entry is judged or `stop` is requested. Runs on the caller's thread;
  // read the verdicts only once that thread has been joined.
  void run(platform::Env& env, const workspace::WorkspaceRoot& root,
           const store::DigestCache& cache, std::stop_token stop);
  // Entries [0, checked()) have a verdict.
  size_t checked() const { return checked_; }
  // Whether entry `index`'s file had exactly the entry's settled stamp.
  bool unchanged(size_t index) const { return unchanged_[index] != 0; }

 private:
  std::vector<uint8_t> unchanged_;
  size_t checked_ = 0;
};

std::optional<std::vector<NodeHashOutcome>> hashNodes(platform::Env& env,
                                                      const workspace::WorkspaceRoot& root,
                                                      std::span<const std::string_view> paths,
                                                      const protocol::OperationContext& context,
                                                      uint32_t workerCount,
                                                      const store::DigestCache* cache = nullptr,
                                                      const CacheCheck* checked = nullptr);

}  // namespace pelo::impact
