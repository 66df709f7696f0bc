#include "impact/impact.h"

#include <algorithm>
#include <span>
#include <thread>

#include "impact/changes.h"
#include "impact/graph.h"
#include "impact/node_hashing.h"
#include "impact/propagation.h"
#include "impact/store/commit.h"
#include "impact/store/digest_cache.h"
#include "impact/store/formats.h"
#include "impact/store/gc.h"
#include "impact/store/layout.h"
#include "impact/store/load.h"
#include "platform/memory.h"
#include "protocol/limits.h"
#include "protocol/response.h"
#include "workspace/root.h"

namespace pelo::impact {

using protocol::ErrorCode;
using protocol::makeErrorResult;

// A checkpoint holds the request's texts, so the store's bound on it must
// cover the largest request.
static_assert(store::MAX_CHECKPOINT_BYTES >= protocol::MAX_REQUEST_BYTES + 65'536);

namespace {

enum class CommitStatus : uint8_t { Skipped, Committed, Superseded, Locked, Error };

const char* commitStatusText(CommitStatus status) {
  switch (status) {
    case CommitStatus::Skipped:
      return "skipped";
    case CommitStatus::Committed:
      return "committed";
    case CommitStatus::Superseded:
      return "superseded";
    case CommitStatus::Locked:
      return "locked";
    case CommitStatus::Error:
      return "error";
  }
  return "";
}

JsonArray pathArray(const std::vector<std::string_view>& paths) {
  JsonArray array;
  array.reserve(paths.size());
  for (std::string_view p : paths)
    array.emplace_back(p);
  return array;
}

JsonArray pathArray(const PathTable& table, const std::vector<uint32_t>& ids) {
  JsonArray array;
  array.reserve(ids.size());
  for (uint32_t id : ids)
    array.emplace_back(table.text(id));
  return array;
}

struct CommitReport {
  CommitStatus status = CommitStatus::Skipped;
  uint64_t graphRevision = 0;
};

// Commits this run's digests when the request persists, then collects
// garbage when it also asks for that. A failed write adds its reason.
CommitReport commitRun(const ImpactRequest& request, const store::LoadedState& loaded,
                       std::span<const store::EntryView> current, const ChangeSummary& changes,
                       Reasons& reasons, platform::Env& env) {
  CommitStatus status = CommitStatus::Skipped;
  uint64_t graphRevision = loaded.baseRevision;
  if (request.persist) {
    store::CommitInput input;
    input.stateDir = request.stateDir;
    input.projectId = request.projectId;
    input.snapshotId = request.snapshotId;
    input.parserVersion = request.parserVersion;
    input.policyVersion = request.policyVersion;
    input.baseRevision = loaded.baseRevision;
    input.verifiedSegmentDigest = loaded.segmentDigest;
    // Every loaded entry found again with the same digest, and nothing else:
    // the entries are the loaded ones.
    input.entriesAsVerified = !loaded.segmentDigest.empty() &&
                              changes.cacheHits == loaded.entries.size() &&
                              changes.cacheHits == current.size();
    store::CommitOutcome outcome = store::commitProjectState(env, input, current);
    switch (outcome.kind) {
      case store::CommitOutcome::Kind::Committed:
        status = CommitStatus::Committed;
        graphRevision = outcome.newRevision;
        break;
      case store::CommitOutcome::Kind::Superseded:
        status = CommitStatus::Superseded;
        graphRevision = store::readGraphRevision(env, request.stateDir, request.projectId);
        break;
      case store::CommitOutcome::Kind::Locked:
        status = CommitStatus::Locked;
        break;
      case store::CommitOutcome::Kind::WriteFailed:
        status = CommitStatus::Error;
        reasons.insert("state-write-failed");
        break;
    }
    if (request.gc) store::collectStateGarbage(env, request.stateDir);
  }
  return CommitReport{status, graphRevision};
}

// Everything of a finished run that the result reports.
struct Analysis {
  const DependencyGraph& graph;
  const ChangeSummary& changes;
  const PropagationResult& propagation;
  const Reasons& reasons;
  CommitReport commit;
};

JsonValue assembleResult(const ImpactRequest& request, const Analysis& a, platform::Env& env,
                         uint64_t startNanos) {
  CommitStatus status = a.commit.status;
  uint64_t graphRevision = a.commit.graphRevision;
  bool uncertain = !a.reasons.empty();

  JsonArray renamed;
  renamed.reserve(a.changes.renamed.size());
  for (const Rename& r : a.changes.renamed) {
    JsonObject move;
    move.set("from", r.from);
    move.set("to", r.to);
    renamed.emplace_back(std::move(move));
  }
  JsonObject changes;
  changes.set("deleted", pathArray(a.changes.deleted));
  changes.set("modified", pathArray(a.changes.modified));
  changes.set("new", pathArray(a.changes.added));
  changes.set("renamed", std::move(renamed));

  JsonObject evidence;
  evidence.set("source", "graph-state-only");
  evidence.set("testResults", nullptr);

  const PathTable& paths = a.graph.paths;
  JsonObject plan;
  plan.set("affectedTests", pathArray(paths, a.propagation.affectedTests));
  plan.set("fullRequired", uncertain);
  plan.set("kind", "candidate-plan");
  plan.set("scopedOwners", pathArray(paths, a.propagation.scopedOwners));

  JsonObject state;
  state.set("graphRevision", graphRevision);
  state.set("parserVersion", request.parserVersion);
  state.set("policyVersion", request.policyVersion);
  state.set("schema", store::STATE_SCHEMA);
  state.set("snapshotId", request.snapshotId);

  JsonArray reasons;
  reasons.reserve(a.reasons.size());
  for (const std::string& reason : a.reasons)
    reasons.emplace_back(reason);

  JsonObject result;
  result.set("authority", "native");
  result.set("changes", std::move(changes));
  result.set("cold", !a.changes.warm);
  result.set("commit", commitStatusText(status));
  result.set("evidence", std::move(evidence));
  result.set("ok", true);
  result.set("persisted", status == CommitStatus::Committed);
  result.set("plan", std::move(plan));
  result.set("projectId", request.projectId);
  result.set("provenUnaffected", pathArray(paths, a.propagation.provenUnaffected));
  result.set("reasons", std::move(reasons));
  result.set("state", std::move(state));
  result.set("uncertain", uncertain);

  JsonObject metrics;
  metrics.set("cacheHits", a.changes.cacheHits);
  metrics.set("fanOut", a.propagation.affectedNodes);
  metrics.set("recomputed", a.changes.changedPaths.size());
  metrics.set("ms", (env.monotonicNanos() - startNanos) / 1'000'000);
  result.set("metrics", std::move(metrics));
  return result;
}

}  // namespace

JsonValue runImpact(const ImpactRequest& request, protocol::OperationContext& context,
                    platform::Env& env) {
  return runImpact(request, context, env, nullptr);
}

JsonValue runImpact(const ImpactRequest& request, protocol::OperationContext& context,
                    platform::Env& env, const PhaseObserver* observer) {
  uint64_t startNanos = env.monotonicNanos();
  auto phaseDone = [&](std::string_view phase) {
    if (observer != nullptr) (*observer)(phase);
  };

  if (!isValidProjectId(request.projectId)) {
    return makeErrorResult(ErrorCode::BadRequest, "projectId must match [A-Za-z0-9._-]+");
  }
  Result<workspace::WorkspaceRoot, platform::OsError> root =
      workspace::resolveWorkspaceRoot(env, request.root);
  if (!root.ok()) {
    return makeErrorResult(ErrorCode::RootUnavailable, "cannot resolve root: " + request.root);
  }

  // Everything from here on is sized by the graph: hundreds of megabytes
  // for the largest.
  platform::preferLargePages();

  // The state load reads only the state directory and decides nothing about
  // the request's other inputs, so it runs beside the graph's decoding, the
  // other long step before hashing. On an early return the threads are told
  // to stop and joined by their destructors, and what they loaded is dropped.
  // The digest cache is this host's: without a host name to tell hosts
  // apart it is neither read nor written.
  store::DigestCacheOwner cacheOwner{env.hostName(), request.projectId, root->canonical};
  bool useDigestCache = !cacheOwner.host.empty();
  // The digest cache is loaded on a thread of its own, which then checks its
  // entries until the hashing begins: on a warm run that is most of the
  // hashing's work, done while this thread decodes and builds the graph.
  // Read before any file's status is: a stamp is settled only against a
  // moment that precedes it (store::isSettled).
  int64_t recordedAtNs = static_cast<int64_t>(env.wallClock100ns() * 100);
  store::LoadedState loaded;
  store::DigestCache digestCache;
  CacheCheck cacheCheck;
  std::jthread checker;
  if (useDigestCache) {
    checker = std::jthread([&](std::stop_token stop) {
      digestCache = store::DigestCache::load(env, request.stateDir, cacheOwner);
      cacheCheck.run(env, root.value(), digestCache, stop);
    });
  }
  std::jthread loader([&] {
    loaded = store::loadProjectState(env, request.stateDir, request.projectId,
                                     request.parserVersion, request.policyVersion);
  });

  GraphBuilder builder;
  if (request.edges) {
    for (const Edge& edge : *request.edges)
      builder.addEdge(edge);
  } else if (request.edgesPath) {
    Result<void> loaded = loadRecordFile<Edge>(env, *request.edgesPath,
                                               [&](const Edge& edge) { builder.addEdge(edge); });
    if (!loaded.ok()) return makeErrorResult(ErrorCode::Graph, loaded.error().message);
  }
  if (request.testsMap) {
    for (const TestsEntry& entry : *request.testsMap)
      builder.addTestsEntry(entry);
  } else if (request.testsMapPath) {
    Result<void> loaded = loadRecordFile<TestsEntry>(
        env, *request.testsMapPath, [&](const TestsEntry& entry) { builder.addTestsEntry(entry); });
    if (!loaded.ok()) return makeErrorResult(ErrorCode::Graph, loaded.error().message);
  }
  phaseDone("input");

  loader.join();
  phaseDone("load");

  for (const std::string& path : request.changed)
    builder.addPath(path);
  for (const std::string& path : request.files)
    builder.addPath(path);
  if (builder.nodeCount() > MAX_NODES) {
    return makeErrorResult(ErrorCode::PayloadTooLarge,
                           "too many nodes: " + std::to_string(builder.nodeCount()) + " > " +
                               std::to_string(MAX_NODES));
  }
  DependencyGraph graph = std::move(builder).build();
  phaseDone("graph");

  // Files remembered by the last run are hashed too: that is how deletions
  // and moves out of the graph are seen.
  for (const auto& [path, digest] : loaded.entries)
    (void)graph.paths.intern(path);
  std::vector<uint32_t> order = graph.paths.idsInTextOrder();
  std::vector<std::string_view> hashList;
  hashList.reserve(order.size());
  for (uint32_t id : order)
    hashList.push_back(graph.paths.text(id));
  phaseDone("order");

  // The entries not checked yet are left to the hashing workers.
  if (checker.joinable()) {
    checker.request_stop();
    checker.join();
  }
  std::optional<std::vector<NodeHashOutcome>> outcomes =
      hashNodes(env, root.value(), hashList, context, hashWorkerCount(env.processorCount()),
                useDigestCache ? &digestCache : nullptr, &cacheCheck);
  if (!outcomes) return protocol::makeCancelledResult();
  phaseDone("hash");

  Reasons reasons;
  // This run's entries: views of the node paths and of the digests in
  // `outcomes`, which is kept to the end for them.
  std::vector<store::EntryView> current;
  current.reserve(hashList.size());
  std::vector<bool> exists(graph.paths.size(), false);
  size_t settledRecords = 0;
  size_t reusedRecords = 0;
  auto recordable = [&](const NodeHashOutcome& outcome) {
    return useDigestCache && outcome.kind == NodeHashOutcome::Kind::Digest && outcome.stamp &&
           store::isSettled(*outcome.stamp, recordedAtNs);
  };
  for (size_t i = 0; i < hashList.size(); ++i) {
    NodeHashOutcome& outcome = (*outcomes)[i];
    if (outcome.kind == NodeHashOutcome::Kind::Digest) {
      exists[order[i]] = true;
      if (recordable(outcome)) {
        ++settledRecords;
        if (outcome.reused) ++reusedRecords;
      }
      current.emplace_back(hashList[i], outcome.digest);
    } else if (outcome.kind == NodeHashOutcome::Kind::Unreadable) {
      reasons.insert("unreadable-path:" + std::string(hashList[i]));
    }
  }
  // Every record a reuse of a distinct entry, and as many as there were:
  // the file would be written again with the same entries, so it is not.
  bool cacheChanged =
      reusedRecords != settledRecords || settledRecords != digestCache.entries().size();
  // What the digest cache will hold: every digest whose stamp is settled.
  // Gathered only when it is to be written (a run in which nothing changed
  // would build hundreds of thousands of records for nothing).
  std::vector<store::DigestRecord> cacheRecords;
  if (cacheChanged) {
    cacheRecords.reserve(settledRecords);
    for (size_t i = 0; i < hashList.size(); ++i) {
      const NodeHashOutcome& outcome = (*outcomes)[i];
      if (recordable(outcome)) {
        cacheRecords.push_back(store::DigestRecord{hashList[i], *outcome.stamp, outcome.digest});
      }
    }
  }
  phaseDone("digests");

  ChangeSummary changes = detectChanges(
      loaded, current,
      [&](std::string_view path) { return graph.isIndexed(graph.paths.find(path)); }, reasons);
  std::vector<uint32_t> changedIds;
  changedIds.reserve(changes.changedPaths.size());
  for (std::string_view path : changes.changedPaths)
    changedIds.push_back(graph.paths.find(path));
  phaseDone("changes");

  std::optional<PropagationResult> propagation =
      propagateImpact(graph, changedIds, exists, reasons.empty(), context.cancel);
  if (!propagation) return protocol::makeCancelledResult();
  phaseDone("propagate");

  CommitReport commit = commitRun(request, loaded, current, changes, reasons, env);
  // After the commit, which creates the state directory on a first run. A
  // cache that cannot be written costs the next run its reading, nothing
  // else.
  if (useDigestCache && cacheChanged) {
    (void)store::saveDigestCache(env, request.stateDir, cacheOwner, recordedAtNs, cacheRecords);
  }
  phaseDone("commit");
  JsonValue result = assembleResult(
      request, Analysis{graph, changes, *propagation, reasons, commit}, env, startNanos);
  phaseDone("result");
  return result;
}

}  // namespace pelo::impact
