// Executables that misbehave, written by the test: every call settles, with a
// PeloError that carries the exit status and the first bytes of what the
// process printed, and never loses an answer the process did give.
import assert from "node:assert/strict";
import { chmodSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";
import { createClient, PeloError } from "../dist/index.js";
import { fakeExecutable, tempDir } from "./helpers.mjs";

const dir = tempDir();

// Node.js programs that read the request line first, so that they can answer
// (or refuse to answer) it; `answer(request)` builds the usual response.
const READ_REQUEST = `
let input = "";
process.stdin.on("data", (d) => {
  input += d;
  const lf = input.indexOf("\\n");
  if (lf >= 0) { process.stdin.pause(); main(JSON.parse(input.slice(0, lf))); }
});
function answer(request, extra = {}) {
  return JSON.stringify({ candidateId: request.candidateId, ok: true, payload: { elapsedMs: 0, files: [], ok: true }, projectId: null, requestId: request.requestId, snapshotId: null, status: "ok", type: "result", v: 2, ...extra }) + "\\n";
}
`;
const node = (name, main) => fakeExecutable(dir, name, `${READ_REQUEST}\nfunction main(request) {\n${main}\n}\n`);
const sh = (name, body) => fakeExecutable(dir, name, body, { shell: true });

function client(binary, options = {}) {
  return createClient({ binary, verifyVersion: false, exitGraceMs: 300, ...options });
}

async function failure(promise) {
  const error = await promise.then(
    (value) => assert.fail(`resolved with ${JSON.stringify(value)}`),
    (e) => e,
  );
  assert.ok(error instanceof PeloError, `not a PeloError: ${error?.stack ?? error}`);
  return error;
}

// A request big enough (about 2 MB) that a process which closes its input
// cannot have taken it whole into the pipe.
const bigRequest = { root: ".", files: Array.from({ length: 100000 }, (_, i) => `file-${i}.ts`) };

// [name, executable, request, expected error fields, check of the message]
const rows = [
  ["killed by a signal after printing part of a line", () => sh("killed", `printf '{"partial'\nkill -9 $$\n`), {}, { code: "crashed", signal: "SIGKILL", exitStatus: null, output: '{"partial' }, /killed by SIGKILL/],
  ["exits with status 3 and prints nothing", () => sh("exit3", "exit 3\n"), {}, { code: "crashed", exitStatus: 3, output: "" }, /exited with status 3 without an answer; it printed nothing/],
  ["prints garbage", () => sh("garbage", "echo 'hello world'\nexit 2\n"), {}, { code: "bad-response", exitStatus: 2, output: "hello world\n" }, /not JSON: "hello world"/],
  ["prints a JSON array", () => sh("array", "echo '[1,2]'\nexit 2\n"), {}, { code: "bad-response", exitStatus: 2 }, /not a JSON object/],
  ["prints two response lines", () => node("twice", "process.stdout.write(answer(request) + answer(request)); process.exit(0);"), {}, { code: "bad-response", exitStatus: 0 }, /a second response line/],
  ["prints a progress line after its response", () => node("late-progress", 'process.stdout.write(answer(request) + \'{"phase":"hash","total":1,"type":"progress"}\\n\'); process.exit(0);'), {}, { code: "bad-response" }, /progress line after the response/],
  ["prints no response and exits 0", () => sh("silent0", "cat >/dev/null\nexit 0\n"), {}, { code: "no-response", exitStatus: 0, output: "" }, /exited with status 0 without an answer/],
  ["prints no response and exits 2", () => sh("silent2", "exit 2\n"), {}, { code: "no-response", exitStatus: 2 }, /exited with status 2 without an answer/],
  ["writes only on standard error", () => sh("stderr", "echo 'it broke' >&2\nexit 2\n"), {}, { code: "no-response", exitStatus: 2, stderr: "it broke\n" }, /on standard error "it broke\\n"/],
  ["closes its input before reading the request", () => sh("closed", "exec 0<&-\nsleep 0.3\nexit 2\n"), bigRequest, { code: "no-response", exitStatus: 2 }, /closed its standard input before reading the request/],
  ["answers another request", () => node("other-id", 'process.stdout.write(answer(request, { requestId: "someone-else" })); process.exit(0);'), {}, { code: "bad-response", exitStatus: 0 }, /answer is for requestId "someone-else"/],
  ["answers ok but exits 2", () => node("contradicts", "process.stdout.write(answer(request)); process.exit(2);"), {}, { code: "bad-response", exitStatus: 2 }, /exit status 2 contradicts the answer's "ok" true/],
  ["answers and then exits with status 1", () => node("exit1", "process.stdout.write(answer(request)); process.exit(1);"), {}, { code: "crashed", exitStatus: 1 }, /exited with status 1 after its answer/],
  ["answers cancelled without being asked", () => node("cancels", 'process.stdout.write(answer(request, { ok: false, payload: null, status: "cancelled" })); process.exit(2);'), {}, { code: "bad-response", status: null }, /did not cancel/],
  ["answers something that is no response", () => node("shapeless", 'process.stdout.write(\'{"hello":"world"}\\n\'); process.exit(2);'), {}, { code: "bad-response" }, /neither a protocol-2 response nor a protocol-1 error/],
  ["prints a megabyte of garbage", () => sh("flood", "head -c 1000000 /dev/zero | tr '\\000' 'x'\nexit 2\n"), {}, { code: "bad-response", exitStatus: 2 }, /not JSON: "x{80}\.\.\."/],
];

describe("misbehaving executables", () => {
  for (const [name, make, request, expected, message] of rows) {
    test(name, async () => {
      const binary = make();
      const error = await failure(client(binary).hash({ root: ".", files: [], ...request }));
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(error[key], value, `${key} of ${error.message}`);
      assert.match(error.message, message);
      assert.equal(error.binary, binary);
      assert.equal(error.operation, "hash");
      assert.match(error.requestId, /^[0-9a-f-]{36}$/);
      assert.ok(error.output.length <= 4096);
      if (error.pid !== null) assert.throws(() => process.kill(error.pid, 0), { code: "ESRCH" });
    });
  }

  test("an error answer written after closing the input is not lost", async () => {
    const binary = sh("io-error", `exec 0<&-\necho '{"error":{"code":"io","message":"stdin: Bad file descriptor"},"ok":false,"protocol":1}'\nexit 2\n`);
    const error = await failure(client(binary).hash(bigRequest));
    assert.equal(error.code, "io");
    assert.equal(error.wireCode, "io");
    assert.equal(error.exitStatus, 2);
    assert.equal(error.status, null);
    assert.equal(error.message, "pelo-native hash failed (io): stdin: Bad file descriptor");
  });

  test("a last line without its line feed still counts", async () => {
    const binary = node("no-lf", "process.stdout.write(answer(request).trimEnd()); process.exit(0);");
    assert.deepEqual(await client(binary).hash({ root: ".", files: [] }), { elapsedMs: 0, files: [], ok: true });
  });

  test("a process that answers and then hangs is killed, and its answer kept", async () => {
    const binary = node("lingers", "process.stdout.write(answer(request)); setInterval(() => {}, 1000);");
    assert.deepEqual(await client(binary).hash({ root: ".", files: [] }), { elapsedMs: 0, files: [], ok: true });
  });

  test("a process that neither answers nor exits is ended by the timeout", async () => {
    const binary = sh("hangs", "exec sleep 60\n");
    const error = await failure(client(binary).hash({ root: ".", files: [] }, { timeoutMs: 300 }));
    assert.equal(error.code, "timeout");
    assert.equal(error.signal, "SIGKILL");
    assert.throws(() => process.kill(error.pid, 0), { code: "ESRCH" });
  });

  test("a grandchild holding the output open does not hold the call", async () => {
    const binary = sh("grandchild", "sleep 60 &\nexit 2\n");
    const error = await failure(client(binary).hash({ root: ".", files: [] }));
    assert.equal(error.code, "no-response");
    assert.equal(error.exitStatus, 2);
  });
});

describe("executables that cannot run", () => {
  test("a missing executable named by the binary option", () => {
    assert.throws(() => createClient({ binary: join(dir, "nowhere") }), (error) => {
      assert.ok(error instanceof PeloError);
      assert.equal(error.code, "binary-not-found");
      assert.match(error.message, /the binary option names .*nowhere does not exist/);
      return true;
    });
  });

  test("an executable removed after the client was made", async () => {
    const binary = sh("vanishes", "exit 0\n");
    const vanishing = client(binary);
    rmSync(binary);
    const error = await failure(vanishing.hash({ root: ".", files: [] }));
    assert.equal(error.code, "binary-not-found");
    assert.equal(error.exitStatus, null);
    assert.equal(error.pid, null);
  });

  test("a file without execute permission", async () => {
    const binary = sh("no-exec", "exit 0\n");
    chmodSync(binary, 0o644);
    const error = await failure(client(binary).hash({ root: ".", files: [] }));
    assert.equal(error.code, "binary-not-executable");
    assert.match(error.message, /cannot be run \(EACCES\)/);
  });

  test("a directory", async () => {
    assert.throws(() => createClient({ binary: dir }), { code: "binary-not-found" });
  });
});

describe("the version check", () => {
  // Answers --handshake with `version`, logs each run, and answers requests.
  function versioned(name, version) {
    const log = join(dir, `${name}.log`);
    const binary = fakeExecutable(
      dir,
      name,
      `require("node:fs").appendFileSync(${JSON.stringify(log)}, "[" + process.argv.slice(2).join(" ") + "]\\n");
if (process.argv.includes("--handshake")) {
  process.stdout.write(JSON.stringify(${JSON.stringify(version)}) + "\\n");
  process.exit(0);
}
${READ_REQUEST}
function main(request) { process.stdout.write(answer(request)); process.exit(0); }`,
    );
    return { binary, runs: () => readFileSync(log, "utf8").split("\n").filter(Boolean) };
  }
  const descriptor = (version) => ({ name: "pelo-native", ok: true, protocol: 1, version });

  test("runs once per client, before the first call", async () => {
    const fake = versioned("v-ok", descriptor("0.1.0"));
    const checked = createClient({ binary: fake.binary });
    await Promise.all([checked.hash({ root: ".", files: [] }), checked.hash({ root: ".", files: [] })]);
    await checked.hash({ root: ".", files: [] });
    assert.deepEqual(fake.runs(), ["[--handshake]", "[]", "[]", "[]"]);
  });

  test("another version fails every call with version-mismatch", async () => {
    const fake = versioned("v-old", descriptor("0.0.9"));
    const checked = createClient({ binary: fake.binary });
    const error = await failure(checked.hash({ root: ".", files: [] }));
    assert.equal(error.code, "version-mismatch");
    assert.equal(error.operation, "version-check");
    assert.match(error.message, /is version 0\.0\.9, this client is 0\.1\.0/);
    assert.deepEqual(fake.runs(), ["[--handshake]"], "no request was sent");
  });

  test("a --handshake that is not the descriptor", async () => {
    for (const [name, answer] of [["v-other", { ok: true, name: "other", version: "0.1.0" }], ["v-text", "0.1.0"]]) {
      const fake = versioned(name, answer);
      const error = await failure(createClient({ binary: fake.binary }).hash({ root: ".", files: [] }));
      assert.equal(error.code, "bad-response", name);
      assert.match(error.message, /--handshake` did not answer with the capabilities descriptor/);
    }
  });

  test("can be turned off", async () => {
    const fake = versioned("v-off", descriptor("9.9.9"));
    await createClient({ binary: fake.binary, verifyVersion: false }).hash({ root: ".", files: [] });
    assert.deepEqual(fake.runs(), ["[]"]);
  });
});
