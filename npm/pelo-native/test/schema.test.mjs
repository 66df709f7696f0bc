// The JSON Schema in schema/ against the real executable: every response it
// writes (each operation, success and failure, both protocols), its progress
// lines, and the requests themselves, which the schema must accept exactly
// when the executable does.
import assert from "node:assert/strict";
import { mkdirSync, openSync, closeSync, writeFileSync, truncateSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import {
  copyOfExample,
  exampleGraph,
  exampleWorkspace,
  loadSchema,
  runRaw,
  scanWorkspace,
  tempDir,
} from "./helpers.mjs";

const { validator } = loadSchema();
const OPS = { handshake: "Handshake", grep: "Grep", hash: "Hash", strip: "Strip", impact: "Impact", discover: "Discover" };

function assertValid(name, value) {
  const v = validator(name);
  assert.ok(v(value), `${name} rejects ${JSON.stringify(value).slice(0, 600)}:\n${JSON.stringify(v.errors, null, 1)}`);
}
function assertInvalid(name, value) {
  assert.equal(validator(name)(value), false, `${name} accepts ${JSON.stringify(value).slice(0, 600)}`);
}

/** The response line (the last) and the progress lines before it; checks the exit status. */
function split(run) {
  assert.ok(run.lines.length >= 1, `no output: ${run.text}`);
  const response = run.lines.at(-1);
  assert.equal(run.exitStatus, response.ok === true ? 0 : 2, `exit status ${run.exitStatus} for ${run.text}`);
  assert.equal(run.stderr, "");
  const progress = run.lines.slice(0, -1);
  for (const line of progress) assertValid("ProgressLine", line);
  return { response, progress };
}

function envelope(op, payload, extra = {}) {
  return { v: 2, requestId: "schema-test", candidateId: "c1", op, payload, ...extra };
}

// A deep tree for discover to run out of time in: thousands of directories
// cannot be walked in 1 ms.
function deepTree() {
  const root = join(tempDir(), "tree");
  for (let i = 0; i < 60; i++) for (let j = 0; j < 60; j++) mkdirSync(join(root, `d${i}`, `e${j}`), { recursive: true });
  return root;
}

const scan = scanWorkspace();
const tree = deepTree();
const files = ["src/a.ts", "empty.ts", "big.ts", "latin1.ts", "dir", "missing.ts", "../x.ts", "escape.ts"];
const graphDir = tempDir();
writeFileSync(join(graphDir, "edges.json"), JSON.stringify({ items: exampleGraph.edges, version: 1 }));
writeFileSync(join(graphDir, "tests.json"), JSON.stringify(exampleGraph.testsMap));
writeFileSync(join(graphDir, "broken.json"), '[["a.ts", "./b"],');

// Each row runs in protocol 1 and in protocol 2. `fail` gives the expected
// protocol-1 and protocol-2 codes; `requestValid` whether the schema must
// accept the request (default: when the executable accepts it).
const rows = [
  { name: "handshake", op: "handshake", payload: () => ({}) },
  { name: "grep: matches, refusals of every kind, maxMatchesPerFile", op: "grep", payload: () => ({ root: scan.root, files, needles: ["tax"], maxMatchesPerFile: 5, maxBytes: 50 }) },
  { name: "grep: the example workspace, two needles, threads null", op: "grep", payload: () => ({ root: exampleWorkspace, files: ["src/cart.ts", "src/math.ts"], needles: ["tax", "rate"], threads: null }) },
  { name: "grep: a member that names no field is ignored", op: "grep", payload: () => ({ root: exampleWorkspace, files: ["src/cart.ts"], needles: ["x"], unused: [1] }) },
  { name: "grep: no needles", op: "grep", payload: () => ({ root: exampleWorkspace, files: [], needles: [] }), fail: ["bad-request", "bad-request"] },
  { name: "grep: 65 needles", op: "grep", payload: () => ({ root: exampleWorkspace, files: [], needles: Array.from({ length: 65 }, (_, i) => `n${i}`) }), fail: ["bad-request", "bad-request"] },
  { name: "grep: a needle with a line feed", op: "grep", payload: () => ({ root: exampleWorkspace, files: [], needles: ["a\nb"] }), fail: ["bad-request", "bad-request"] },
  { name: "grep: missing root", op: "grep", payload: () => ({ files: [], needles: ["a"] }), fail: ["bad-request", "bad-request"] },
  { name: "grep: a root that does not exist", op: "grep", payload: () => ({ root: join(scan.dir, "nope"), files: [], needles: ["a"] }), fail: ["root-unavailable", "startup"], requestValid: true },
  { name: "hash: digests and refusals with size and time", op: "hash", payload: () => ({ root: scan.root, files, maxBytes: 50, threads: 0 }) },
  { name: "hash: 50001 files", op: "hash", payload: () => ({ root: exampleWorkspace, files: Array.from({ length: 50001 }, () => "a") }), fail: ["bad-request", "bad-request"] },
  { name: "hash: files is a string", op: "hash", payload: () => ({ root: exampleWorkspace, files: "package.json" }), fail: ["bad-request", "bad-request"] },
  { name: "hash: maxBytes -1", op: "hash", payload: () => ({ root: exampleWorkspace, files: [], maxBytes: -1 }), fail: ["bad-request", "bad-request"] },
  { name: "hash: maxBytes 1.5 is not an integer", op: "hash", payload: () => ({ root: exampleWorkspace, files: [], maxBytes: 1.5 }), fail: ["bad-request", "bad-request"] },
  { name: "hash: a root that does not exist", op: "hash", payload: () => ({ root: join(scan.dir, "nope"), files: [] }), fail: ["root-unavailable", "startup"], requestValid: true },
  { name: "strip: stripped text and refusals", op: "strip", payload: () => ({ root: scan.root, files, maxBytes: 50 }) },
  { name: "strip: the example workspace", op: "strip", payload: () => ({ root: exampleWorkspace, files: ["src/format.ts", "src/math.ts"] }) },
  { name: "strip: threads is a string", op: "strip", payload: () => ({ root: exampleWorkspace, files: [], threads: "2" }), fail: ["bad-request", "bad-request"] },
  { name: "strip: a root that does not exist", op: "strip", payload: () => ({ root: join(scan.dir, "nope"), files: [] }), fail: ["root-unavailable", "startup"], requestValid: true },
  { name: "discover: through git, with digests", op: "discover", payload: () => ({ root: exampleWorkspace, extensions: [".ts"], excludedDirs: ["node_modules"] }) },
  { name: "discover: walk, no digests, one thread", op: "discover", payload: () => ({ root: scan.root, extensions: [".TS"], noGit: true, hash: false, threads: 0 }) },
  { name: "discover: maxHashBytes below a file's size", op: "discover", payload: () => ({ root: scan.root, extensions: [".ts"], noGit: true, maxHashBytes: 10 }) },
  { name: "discover: the deadline runs out in the walk", op: "discover", payload: () => ({ root: tree, extensions: [".ts"], noGit: true, deadlineMs: 0 }), fail: ["timeout", "worker"], requestValid: true },
  { name: "discover: missing extensions", op: "discover", payload: () => ({ root: exampleWorkspace }), fail: ["bad-request", "bad-request"] },
  { name: "discover: a root that does not exist", op: "discover", payload: () => ({ root: join(scan.dir, "nope"), extensions: [".ts"] }), fail: ["root-unavailable", "startup"], requestValid: true },
  { name: "impact: cold, committed, with gc", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "p", ...exampleGraph, gc: true, snapshotId: "s1", parserVersion: "1" }) },
  { name: "impact: plan only, graph and test map from files", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "p.2_x-y", edgesPath: join(graphDir, "edges.json"), testsMapPath: join(graphDir, "tests.json"), persist: false }) },
  { name: "impact: edges as objects with kind and dynamic", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "p", edges: [{ from: "src/cart.ts", to: "./math", kind: null, dynamic: false }, { from: "src/cart.ts", to: "./format", kind: "dynamic" }, ["test/format.test.ts", "../src/format", null, true]], testsMap: [["src/format.ts"], { sourceFile: "src/cart.ts" }], changed: ["src/cart.ts"] }) },
  { name: "impact: an invalid projectId", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "web/app" }), fail: ["bad-request", "bad-request"] },
  { name: "impact: an edge of one element", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "p", edges: [["src/cart.ts"]] }), fail: ["bad-request", "bad-request"] },
  { name: "impact: changed is null", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "p", changed: null }), fail: ["bad-request", "bad-request"] },
  { name: "impact: a broken edges file", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "p", edgesPath: join(graphDir, "broken.json") }), fail: ["graph", "graph"], requestValid: true },
  { name: "impact: 400001 nodes", op: "impact", payload: () => ({ ...copyOfExample(), projectId: "p", files: Array.from({ length: 400001 }, (_, i) => `f${i}`) }), fail: ["payload-too-large", "payload-too-large"], requestValid: true },
  { name: "impact: a root that does not exist", op: "impact", payload: () => ({ root: join(scan.dir, "nope"), stateDir: join(scan.dir, "state"), projectId: "p" }), fail: ["root-unavailable", "startup"], requestValid: true },
];

describe("every response of every operation matches the schema, in both protocols", () => {
  for (const row of rows) {
    const Op = OPS[row.op];
    test(`protocol 1: ${row.name}`, async () => {
      const request = { op: row.op, ...row.payload() };
      const { response, progress } = split(await runRaw(`${JSON.stringify(request)}\n`));
      assertValid(`${Op}ResponseV1`, response);
      assertValid("ResponseV1", response);
      assertValid("Response", response);
      assertValid("", response);
      if (row.fail) {
        assertValid("ErrorResponseV1", response);
        assert.equal(response.error.code, row.fail[0]);
      } else {
        assertValid(`${Op}ResultV1`, response);
      }
      if (row.op === "impact" && !row.fail) assert.equal(progress.length, 1);
      else if (row.op !== "impact") assert.equal(progress.length, 0);
      const requestValid = row.requestValid ?? !row.fail;
      assert.equal(validator(`${Op}RequestV1`)(request), requestValid, `${Op}RequestV1 verdict on ${JSON.stringify(request).slice(0, 300)}`);
      assert.equal(validator("Request")(request), requestValid);
    });
    test(`protocol 2: ${row.name}`, async () => {
      const request = envelope(row.op, row.payload());
      const { response, progress } = split(await runRaw(`${JSON.stringify(request)}\n`));
      assertValid(`${Op}ResponseV2`, response);
      assertValid("ResponseV2", response);
      assertValid("Response", response);
      assertValid("", response);
      assert.equal(response.requestId, "schema-test");
      if (row.fail) {
        assertValid("FailureResponseV2", response);
        assert.equal(response.error.code, row.fail[1]);
      } else {
        assertValid("SuccessResponseV2", response);
        assertValid(`${Op}Payload`, response.payload);
      }
      if (row.op === "impact" && !row.fail) assert.equal(progress.length, 1);
      const requestValid = row.requestValid ?? !row.fail;
      assert.equal(validator(`${Op}RequestV2`)(request), requestValid, `${Op}RequestV2 verdict on ${JSON.stringify(request).slice(0, 300)}`);
      assert.equal(validator("Request")(request), requestValid);
    });
  }
});

describe("the discover deadline error names its phase", () => {
  test("protocol 1 carries the phase member, protocol 2 only the message", async () => {
    const p1 = split(await runRaw(`${JSON.stringify({ op: "discover", root: tree, extensions: [".ts"], noGit: true, deadlineMs: 0 })}\n`)).response;
    assert.deepEqual(p1.error, { code: "timeout", message: "discovery deadline 1ms exceeded in walk", phase: "walk" });
    assertInvalid("ErrorResponseV1", { ...p1, error: { ...p1.error, phase: "elsewhere" } });
    assertInvalid("ErrorResponseV1", { ...p1, error: { code: "timeout", message: p1.error.message } });
  });
});

// Requests the host answers before any operation runs: framing, envelopes,
// protocol numbers. [name, input bytes, expected definition, expected code].
const hostRows = [
  ["empty input", "", "ErrorResponseV1", "bad-request"],
  ["not JSON", "{\"op\":\n", "ErrorResponseV1", "bad-request"],
  ["a duplicate op", '{"op":"grep","op":"hash"}\n', "ErrorResponseV1", "bad-request"],
  ["cancel is not an operation", '{"op":"cancel"}\n', "ErrorResponseV1", "unknown-op"],
  ["names are case-sensitive", '{"op":"Hash","root":".","files":[]}\n', "ErrorResponseV1", "unknown-op"],
  ["protocol 2 in a bare request", '{"op":"handshake","protocol":2}\n', "ErrorResponseV1", "protocol-mismatch"],
  ["a pretty-printed request read to the end of input", '{\n  "op": "handshake"\n}\n', "HandshakeResultV1", null],
  ["the positional form of the envelope", '["handshake"]\n', "HandshakeResultV1", null],
  ["v as a string is protocol 1", '{"v":"2","op":"handshake"}\n', "HandshakeResultV1", null],
  ["v 3", '{"v":3,"requestId":"r","candidateId":"c","op":"handshake"}\n', "FailureResponseV2", "version-mismatch"],
  ["v 1", '{"v":1,"requestId":"r","candidateId":"c","op":"handshake"}\n', "FailureResponseV2", "version-mismatch"],
  ["an empty requestId is echoed", '{"v":2,"requestId":"","candidateId":"c","op":"handshake"}\n', "FailureResponseV2", "bad-request"],
  ["a numeric candidateId is echoed", '{"v":2,"requestId":"r","candidateId":7,"op":"handshake","projectId":{"a":1}}\n', "FailureResponseV2", "bad-request"],
  ["no op and no action", '{"v":2,"requestId":"r","candidateId":"c"}\n', "FailureResponseV2", "bad-request"],
  ["op 5 with a valid action", '{"v":2,"requestId":"r","candidateId":"c","op":5,"action":"handshake"}\n', "FailureResponseV2", "bad-request"],
  ["a payload that is an array", '{"v":2,"requestId":"r","candidateId":"c","op":"handshake","payload":[]}\n', "FailureResponseV2", "bad-request"],
  ["protocol 2 inside a payload", '{"v":2,"requestId":"r","candidateId":"c","op":"handshake","payload":{"protocol":2}}\n', "FailureResponseV2", "version-mismatch"],
  ["an unknown operation", '{"v":2,"requestId":"r","candidateId":"c","op":"cancel"}\n', "FailureResponseV2", "unknown-op"],
  ["action names the operation", '{"v":2,"requestId":"r","candidateId":"c","action":"handshake","snapshotId":"s"}\n', "SuccessResponseV2", null],
  ["identifiers of 256 bytes", `{"v":2,"requestId":"${"r".repeat(256)}","candidateId":"c","op":"handshake"}\n`, "SuccessResponseV2", null],
  ["identifiers of 257 bytes", `{"v":2,"requestId":"${"r".repeat(257)}","candidateId":"c","op":"handshake"}\n`, "FailureResponseV2", "bad-request"],
];

describe("answers of the request host match the schema, and so do the requests it accepts", () => {
  for (const [name, input, definition, code] of hostRows) {
    test(name, async () => {
      const { response } = split(await runRaw(input));
      assertValid(definition, response);
      assertValid("Response", response);
      if (code !== null) assert.equal(response.error.code, code);
      let request;
      try {
        request = JSON.parse(input);
      } catch {
        return; // not JSON: nothing for the request schema to judge
      }
      if (Array.isArray(request)) return; // the positional form is not described
      assert.equal(validator("Request")(request), code === null, `Request verdict on ${input}`);
    });
  }

  test("the --handshake switch writes the protocol-1 descriptor without reading input", async () => {
    const { response } = split(await runRaw(null, { args: ["--handshake", "--other"], keepOpen: true }));
    assertValid("HandshakeResultV1", response);
    assert.equal(response.version, "0.1.0");
  });

  test("a request over 67108864 bytes gets the protocol-1 error in either form", async () => {
    for (const head of ['{"op":"hash","files":[],"root":"', '{"v":2,"requestId":"r","candidateId":"c","op":"hash","payload":{"root":"']) {
      const input = `${head}${"x".repeat(67108864)}"}}\n`;
      const { response } = split(await runRaw(input));
      assertValid("ReadErrorResponse", response);
      assertValid("HashResponseV2", response);
      assert.equal(response.error.code, "payload-too-large");
    }
  });

  test("a standard input that cannot be read gets the protocol-1 io error", async () => {
    const fd = openSync(tempDir(), "r"); // reading a directory fails with EISDIR
    try {
      const { response } = split(await runRaw(null, { stdin: fd }));
      assertValid("ReadErrorResponse", response);
      assert.equal(response.error.code, "io");
      assert.match(response.error.message, /^stdin: /);
    } finally {
      closeSync(fd);
    }
  });
});

describe("a protocol-2 impact may take projectId and snapshotId from its envelope", () => {
  // [name, envelope members, payload members, accepted]
  const rows = [
    ["projectId from the envelope", { projectId: "example" }, {}, true],
    ["projectId in both: the payload's wins", { projectId: 5 }, { projectId: "example" }, true],
    ["a numeric projectId offered to a payload without one", { projectId: 5 }, {}, false],
    ["a null projectId is not offered", { projectId: null }, {}, false],
    ["no projectId anywhere", {}, {}, false],
    ["snapshotId from the envelope", { projectId: "example", snapshotId: "build-7" }, {}, true],
    ["a numeric snapshotId offered to a payload without one", { projectId: "example", snapshotId: 7 }, {}, false],
    ["a numeric snapshotId beside the payload's own", { projectId: "example", snapshotId: 7 }, { snapshotId: "s" }, true],
  ];
  for (const [name, members, payloadMembers, accepted] of rows) {
    test(name, async () => {
      const work = copyOfExample();
      const request = envelope("impact", { root: work.root, stateDir: work.stateDir, persist: false, ...payloadMembers }, members);
      const { response } = split(await runRaw(`${JSON.stringify(request)}\n`));
      assertValid("ImpactResponseV2", response);
      assert.equal(response.ok, accepted, JSON.stringify(response.error));
      if (!accepted) assert.equal(response.error.code, "bad-request");
      assert.equal(validator("ImpactRequestV2")(request), accepted, "the schema's verdict");
      assert.deepEqual(response.projectId, members.projectId ?? null);
    });
  }
});

describe("cancelled impact runs match the schema", () => {
  // A sparse file of 16 GiB takes seconds to hash; the cancel line goes out
  // as soon as the progress line arrives.
  for (const [name, makeRequest, definition] of [
    ["protocol 2", (w) => envelope("impact", { root: w.root, stateDir: w.stateDir, projectId: "p", files: ["huge.bin"] }), "CancelledResponseV2"],
    ["protocol 1 with a member v that is not a number", (w) => ({ op: "impact", v: "x", root: w.root, stateDir: w.stateDir, projectId: "p", files: ["huge.bin"] }), "CancelledResponseV1"],
  ]) {
    test(name, async () => {
      const work = copyOfExample();
      writeFileSync(join(work.root, "huge.bin"), "");
      truncateSync(join(work.root, "huge.bin"), 16 * 1024 ** 3);
      const run = await runRaw(`${JSON.stringify(makeRequest(work))}\n`, {
        keepOpen: true,
        onFirstLine: (child) => child.stdin.end('{"type":"cancel"}\n'),
      });
      const { response, progress } = split(run);
      assert.equal(progress.length, 1);
      assert.deepEqual(progress[0], { phase: "hash", total: 1, type: "progress" });
      assertValid(definition, response);
      assertValid(definition === "CancelledResponseV2" ? "ImpactResponseV2" : "ImpactResponseV1", response);
      assertValid("Response", response);
    });
  }
});

describe("the schema is strict where the executable is", () => {
  test("results with a member too many or of the wrong type are refused", async () => {
    const grep = split(await runRaw(`${JSON.stringify({ op: "grep", root: scan.root, files, needles: ["tax"] })}\n`)).response;
    assertValid("GrepResultV1", grep);
    assertInvalid("GrepResultV1", { ...grep, extra: 1 });
    assertInvalid("GrepResultV1", { ...grep, protocol: 2 });
    const refused = grep.files.find((f) => f.reason === "missing");
    assertInvalid("GrepFile", { ...refused, size: 3 });
    assertInvalid("GrepFile", { ...refused, reason: "gone" });

    const hash = split(await runRaw(`${JSON.stringify({ op: "hash", root: scan.root, files })}\n`)).response;
    const digest = hash.files.find((f) => f.sha256 !== null);
    const escaped = hash.files.find((f) => f.reason === "symlink-escape");
    assert.ok(escaped.size > 0 && escaped.mtimeMs > 0, "a refused file keeps its size and time");
    assertInvalid("HashFile", { ...digest, reason: "missing" });
    assertInvalid("HashFile", { ...digest, sha256: digest.sha256.toUpperCase() });
    assertInvalid("HashFile", { ...escaped, sha256: digest.sha256 });

    const p2 = split(await runRaw(`${JSON.stringify(envelope("strip", { root: scan.root, files }))}\n`)).response;
    assertValid("StripResponseV2", p2);
    assertInvalid("StripResponseV2", { ...p2, error: { code: "worker", message: "" } });
    assertInvalid("StripResponseV2", { ...p2, payload: { ...p2.payload, protocol: 1 } });
    const { elapsedMs, ...withoutElapsed } = p2.payload;
    assert.equal(typeof elapsedMs, "number");
    assertInvalid("StripPayload", withoutElapsed);
    assertInvalid("StripFile", { path: "a", stripped: "", reason: "missing" });
  });

  test("impact results and progress lines are closed objects", async () => {
    const work = copyOfExample();
    const { response, progress } = split(await runRaw(`${JSON.stringify(envelope("impact", { ...work, projectId: "p", ...exampleGraph }))}\n`));
    assertValid("ImpactPayload", response.payload);
    assertInvalid("ProgressLine", { ...progress[0], done: 0 });
    assertInvalid("ImpactPayload", { ...response.payload, plan: { ...response.payload.plan, extra: [] } });
    assertInvalid("ImpactPayload", { ...response.payload, commit: "maybe" });
    assertInvalid("ImpactPayload", { ...response.payload, reasons: ["because"] });
    assertInvalid("ImpactResultV1", response.payload); // elapsedMs belongs to protocol 2
  });
});
