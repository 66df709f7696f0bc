// The client against the real executable: each operation on the example
// workspace, progress, the plan-then-commit workflow, aborts, timeouts and
// the concurrency limit.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync, writeFileSync, truncateSync, appendFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { createClient, PACKAGE_VERSION, PeloError } from "../dist/index.js";
import { binary, copyOfExample, exampleGraph, exampleWorkspace, fakeExecutable, loadSchema, tempDir } from "./helpers.mjs";

const { validator } = loadSchema();
const client = createClient({ binary });

function assertPayload(definition, value) {
  const v = validator(definition);
  assert.ok(v(value), `${definition}: ${JSON.stringify(v.errors)}`);
}

function sha256(path) {
  return createHash("sha256").update(readFileSync(path)).digest("hex");
}

const exampleFiles = ["src/cart.ts", "src/format.ts", "src/math.ts", "test/cart.test.ts", "test/format.test.ts"];

// [operation, call, payload definition, check of the result]
const operations = [
  [
    "handshake",
    () => client.handshake(),
    "HandshakePayload",
    (r) => {
      assert.equal(r.version, PACKAGE_VERSION);
      assert.deepEqual(r.capabilities, ["discover", "hash", "grep", "strip", "impact"]);
      assert.deepEqual(r.protocols, [1, 2]);
    },
  ],
  [
    "grep",
    () => client.grep({ root: exampleWorkspace, files: ["src/cart.ts", "src/math.ts", "src/nope.ts"], needles: ["tax"], maxMatchesPerFile: 5 }),
    "GrepPayload",
    (r) =>
      assert.deepEqual(r.files, [
        { line: 1, lines: [1, 13], path: "src/cart.ts", size: 330 },
        { line: 6, lines: [6], path: "src/math.ts", size: 180 },
        { line: null, lines: [], path: "src/nope.ts", reason: "missing", size: 0 },
      ]),
  ],
  [
    "hash",
    () => client.hash({ root: exampleWorkspace, files: ["src/math.ts", "../package.json"] }),
    "HashPayload",
    (r) => {
      assert.equal(r.files[0].sha256, sha256(join(exampleWorkspace, "src/math.ts")));
      assert.equal(r.files[0].size, 180);
      assert.deepEqual(r.files[1], { mtimeMs: -1, path: "../package.json", reason: "invalid-path", sha256: null, size: 0 });
    },
  ],
  [
    "strip",
    () => client.strip({ root: exampleWorkspace, files: ["src/math.ts"] }),
    "StripPayload",
    (r) =>
      assert.deepEqual(r.files, [
        { path: "src/math.ts", stripped: "\nexport function add(a: number, b: number): number {\n  return a + b; \n}\n\nexport const TAX_RATE = 0.2; \n" },
      ]),
  ],
  [
    "discover",
    () => client.discover({ root: exampleWorkspace, extensions: [".ts"], noGit: true }),
    "DiscoverPayload",
    (r) => {
      assert.equal(r.source, "walk");
      assert.deepEqual(r.files.map((f) => f.path).sort(), exampleFiles);
      for (const f of r.files) assert.equal(f.sha256, sha256(join(exampleWorkspace, f.path)));
      assert.equal(r.stats.fileCount, 5);
    },
  ],
  [
    "impact",
    () => {
      const work = copyOfExample();
      return client.impact({ ...work, projectId: "example", ...exampleGraph, persist: false });
    },
    "ImpactPayload",
    (r) => {
      assert.equal(r.commit, "skipped");
      assert.deepEqual(r.reasons, ["cold-state"]);
    },
  ],
];

describe("each operation on the example workspace", () => {
  for (const [name, call, definition, check] of operations) {
    test(name, async () => {
      const result = await call();
      assertPayload(definition, result);
      assert.equal(result.ok, true);
      assert.equal(typeof result.elapsedMs, "number");
      check(result);
    });
  }

  test("failures the executable answers become PeloErrors with one set of codes", async () => {
    const cases = [
      [() => client.grep({ root: exampleWorkspace, files: [], needles: [] }), "bad-request", "bad-request"],
      [() => client.hash({ root: join(exampleWorkspace, "nope"), files: [] }), "root-unavailable", "startup"],
      [() => client.impact({ root: exampleWorkspace, stateDir: tempDir(), projectId: "p", edgesPath: join(tempDir(), "none.json") }), "graph", "graph"],
      [() => client.impact({ root: exampleWorkspace, stateDir: tempDir(), projectId: "a b" }), "bad-request", "bad-request"],
    ];
    for (const [call, code, wireCode] of cases) {
      const error = await call().then(() => assert.fail("resolved"), (e) => e);
      assert.ok(error instanceof PeloError, String(error));
      assert.equal(error.code, code);
      assert.equal(error.wireCode, wireCode);
      assert.equal(error.status, "infra-failure");
      assert.equal(error.exitStatus, 2);
      assert.match(error.requestId, /^[0-9a-f-]{36}$/);
    }
  });

  test("the request and candidate identifiers travel with the call", async () => {
    const error = await client.hash({ root: join(exampleWorkspace, "nope"), files: [] }, { requestId: "mine-1", candidateId: "cand" }).catch((e) => e);
    assert.equal(error.requestId, "mine-1");
  });
});

describe("plan, then commit", () => {
  test("plan writes nothing, commit moves the state, and an edit affects only its tests", async () => {
    const work = copyOfExample();
    const request = { root: work.root, stateDir: work.stateDir, projectId: "example", ...exampleGraph };

    const first = await client.plan(request);
    assert.equal(first.commit, "skipped");
    assert.equal(first.uncertain, true);
    assert.equal(first.plan.fullRequired, true);
    assert.deepEqual(first.provenUnaffected, []);
    assert.ok(!existsSync(work.stateDir) || readdirSync(work.stateDir).length === 0, "a plan writes nothing");
    // persist cannot be smuggled into a plan
    assert.equal((await client.plan({ ...request, persist: true })).commit, "skipped");

    const committed = await client.commit(request);
    assert.equal(committed.commit, "committed");
    assert.equal(committed.persisted, true);
    assert.equal(committed.state.graphRevision, 1);

    const warm = await client.plan(request);
    assert.equal(warm.uncertain, false);
    assert.deepEqual(warm.plan.affectedTests, []);
    assert.deepEqual(warm.provenUnaffected, ["test/cart.test.ts", "test/format.test.ts"]);

    const math = join(work.root, "src/math.ts");
    writeFileSync(math, readFileSync(math, "utf8").replace("0.2", "0.25"));
    for (let i = 0; i < 2; i++) {
      const edited = await client.plan(request);
      assert.deepEqual(edited.changes.modified, ["src/math.ts"]);
      assert.deepEqual(edited.plan.affectedTests, ["test/cart.test.ts"]);
      assert.deepEqual(edited.provenUnaffected, ["test/format.test.ts"]);
    }
    const second = await client.commit(request);
    assert.equal(second.state.graphRevision, 2);
    assert.deepEqual((await client.plan(request)).changes.modified, []);
  });
});

describe("progress", () => {
  test("impact reports the number of files it is about to hash", async () => {
    const work = copyOfExample();
    const events = [];
    await client.plan({ ...work, projectId: "example", ...exampleGraph }, { onProgress: (e) => events.push(e) });
    assert.deepEqual(events, [{ phase: "hash", total: 6, type: "progress" }]);
  });

  test("a progress callback that throws fails the call with its own error and stops the run", async () => {
    const work = slowWorkspace();
    const boom = new Error("callback failed");
    const error = await client
      .commit({ ...work, projectId: "p", files: ["huge.bin"] }, { onProgress: () => { throw boom; } })
      .catch((e) => e);
    assert.equal(error, boom);
    assert.ok(!existsSync(join(work.stateDir, "checkpoint-p.json")), "nothing committed");
  });
});

// A copy of the example workspace with a sparse file of 16 GiB, which takes
// impact seconds to hash, and one of 64 MiB for hash (whose cap it is).
function slowWorkspace() {
  const work = copyOfExample();
  writeFileSync(join(work.root, "huge.bin"), "");
  truncateSync(join(work.root, "huge.bin"), 16 * 1024 ** 3);
  writeFileSync(join(work.root, "cap.bin"), "");
  truncateSync(join(work.root, "cap.bin"), 64 * 1024 ** 2);
  return work;
}

function isGone(pid) {
  try {
    process.kill(pid, 0);
    return false;
  } catch (error) {
    return error.code === "ESRCH";
  }
}

describe("abort and timeout", () => {
  test("aborting an impact cancels it: the executable answers cancelled and commits nothing", async () => {
    const work = slowWorkspace();
    const controller = new AbortController();
    const request = { ...work, projectId: "p", files: ["huge.bin", "src/math.ts"] };
    const error = await client
      .commit(request, { signal: controller.signal, onProgress: () => controller.abort(new Error("user stop")) })
      .catch((e) => e);
    assert.ok(error instanceof PeloError, String(error));
    assert.equal(error.code, "aborted");
    assert.equal(error.status, "cancelled");
    assert.equal(error.exitStatus, 2);
    assert.equal(error.signal, null);
    assert.equal(error.cause.message, "user stop");
    assert.ok(!existsSync(join(work.stateDir, "checkpoint-p.json")), "nothing committed");
    assert.equal(isGone(error.pid), true);
  });

  test("aborting a long hash kills the process and reaps it", async () => {
    const work = slowWorkspace();
    const controller = new AbortController();
    const call = client.hash({ root: work.root, files: Array.from({ length: 1000 }, () => "cap.bin"), maxBytes: 64 * 1024 ** 2 }, { signal: controller.signal });
    setTimeout(() => controller.abort(), 200);
    const error = await call.catch((e) => e);
    assert.equal(error.code, "aborted");
    assert.equal(error.status, null);
    assert.equal(error.signal, "SIGKILL");
    assert.equal(error.exitStatus, null);
    assert.equal(isGone(error.pid), true);
  });

  test("an already aborted signal starts no process", async () => {
    const error = await client.handshake({ signal: AbortSignal.abort() }).catch((e) => e);
    assert.equal(error.code, "aborted");
    assert.equal(error.pid, null);
  });

  test("a timeout kills a long hash", async () => {
    const work = slowWorkspace();
    const error = await client
      .hash({ root: work.root, files: Array.from({ length: 1000 }, () => "cap.bin"), maxBytes: 64 * 1024 ** 2 }, { timeoutMs: 300 })
      .catch((e) => e);
    assert.equal(error.code, "timeout");
    assert.equal(error.signal, "SIGKILL");
    assert.match(error.message, /timed out after 300 ms/);
    assert.equal(isGone(error.pid), true);
  });

  test("a timeout cancels an impact, which commits nothing", async () => {
    const work = slowWorkspace();
    const timed = createClient({ binary, timeoutMs: 500 });
    const error = await timed.commit({ ...work, projectId: "p", files: ["huge.bin"] }).catch((e) => e);
    assert.equal(error.code, "timeout");
    assert.equal(error.status, "cancelled");
    assert.ok(!existsSync(join(work.stateDir, "checkpoint-p.json")));
  });

  test("an abort after the answer changes nothing", async () => {
    const controller = new AbortController();
    const result = await client.handshake({ signal: controller.signal });
    controller.abort();
    assert.equal(result.ok, true);
  });
});

// A fake executable that answers any request after the file `go` exists,
// logging "start <running>" (how many were running when it started) and
// "end".
function gatedExecutable() {
  const dir = tempDir();
  const path = fakeExecutable(
    dir,
    "gated",
    `
const fs = require("node:fs");
const path = require("node:path");
const dir = ${JSON.stringify(dir)};
const marker = path.join(dir, "running." + process.pid);
fs.writeFileSync(marker, "");
const running = fs.readdirSync(dir).filter((n) => n.startsWith("running.")).length;
fs.appendFileSync(path.join(dir, "log"), "start " + running + "\\n");
let input = "";
process.stdin.on("data", (d) => (input += d));
// A test that fails before opening the gate must not leave this waiting.
setTimeout(() => process.exit(3), 30000).unref();
const wait = () => {
  if (!fs.existsSync(path.join(dir, "go")) || !input.includes("\\n")) return setTimeout(wait, 10);
  const request = JSON.parse(input.split("\\n")[0]);
  fs.rmSync(marker);
  fs.appendFileSync(path.join(dir, "log"), "end\\n");
  process.stdout.write(JSON.stringify({ candidateId: request.candidateId, ok: true, payload: { elapsedMs: 0, ok: true }, projectId: null, requestId: request.requestId, snapshotId: null, status: "ok", type: "result", v: 2 }) + "\\n");
  process.exit(0);
};
wait();
`,
  );
  const log = () => (existsSync(join(dir, "log")) ? readFileSync(join(dir, "log"), "utf8").split("\n").filter(Boolean) : []);
  return { path, dir, log, open: () => appendFileSync(join(dir, "go"), "") };
}

async function until(condition) {
  while (!condition()) await sleep(10);
}

describe("concurrency limit", () => {
  test("no more processes than the limit run at once; the others wait their turn", async () => {
    const gate = gatedExecutable();
    const limited = createClient({ binary: gate.path, concurrency: 2, verifyVersion: false });
    const calls = Array.from({ length: 5 }, () => limited.handshake());
    try {
      await until(() => gate.log().length >= 2);
      await sleep(200); // room for a third start, were the limit broken
      assert.deepEqual(gate.log().filter((l) => l.startsWith("start")).length, 2);
    } finally {
      gate.open();
    }
    const results = await Promise.all(calls);
    assert.equal(results.length, 5);
    const log = gate.log();
    assert.equal(log.filter((l) => l.startsWith("start")).length, 5);
    const peak = Math.max(...log.filter((l) => l.startsWith("start")).map((l) => Number(l.split(" ")[1])));
    assert.ok(peak <= 2, `peak ${peak} in ${log}`);
  });

  test("a call aborted while it waits for its turn never starts", async () => {
    const gate = gatedExecutable();
    const limited = createClient({ binary: gate.path, concurrency: 1, verifyVersion: false });
    const first = limited.handshake();
    try {
      await until(() => gate.log().length >= 1);
      const controller = new AbortController();
      const second = limited.handshake({ signal: controller.signal });
      const third = limited.handshake({ timeoutMs: 50 });
      controller.abort();
      const [secondError, thirdError] = await Promise.all([second.catch((e) => e), third.catch((e) => e)]);
      assert.equal(secondError.code, "aborted");
      assert.equal(secondError.pid, null);
      assert.equal(thirdError.code, "timeout");
      assert.equal(thirdError.pid, null);
    } finally {
      gate.open();
    }
    await first;
    assert.equal(gate.log().filter((l) => l.startsWith("start")).length, 1);
  });

  test("the limit must be a positive integer", () => {
    assert.throws(() => createClient({ binary, concurrency: 0 }), RangeError);
  });
});
