// Shared by the tests: where the executable and the example workspace are,
// temporary workspaces, raw runs of the executable, and the schema validator.
import { spawn } from "node:child_process";
import { chmodSync, cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { after } from "node:test";
import Ajv2020 from "ajv/dist/2020.js";

export const repoRoot = fileURLToPath(new URL("../../../", import.meta.url));
export const packageRoot = fileURLToPath(new URL("../", import.meta.url));
export const exampleWorkspace = join(repoRoot, "examples", "workspace");
export const schemaPath = join(repoRoot, "schema", "pelo-native.schema.json");

/** The executable under test: PELO_NATIVE_TEST_BINARY, else the release build. */
export const binary = process.env.PELO_NATIVE_TEST_BINARY || join(repoRoot, "build", "release", "pelo-native");

const temps = [];
after(() => {
  for (const dir of temps) rmSync(dir, { recursive: true, force: true });
});

/** A fresh temporary directory, removed when the test file ends. */
export function tempDir(prefix = "pelo-client-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  temps.push(dir);
  return dir;
}

/** A copy of the example workspace in a fresh temporary directory. */
export function copyOfExample() {
  const dir = tempDir();
  cpSync(exampleWorkspace, join(dir, "ws"), { recursive: true });
  return { root: join(dir, "ws"), stateDir: join(dir, "state"), dir };
}

/** The example's import graph and test map, as an impact request wants them. */
export const exampleGraph = {
  edges: [
    ["src/cart.ts", "./math"],
    ["test/cart.test.ts", "../src/cart"],
    ["test/format.test.ts", "../src/format"],
  ],
  testsMap: [
    { sourceFile: "src/cart.ts", tests: ["test/cart.test.ts"] },
    { sourceFile: "src/format.ts", tests: ["test/format.test.ts"] },
  ],
  files: ["package.json", "src/math.ts"],
};

/**
 * Writes an executable script into `dir` and returns its path. `body` is a
 * Node.js program (the default) or a shell script (`shell: true`).
 */
export function fakeExecutable(dir, name, body, { shell = false } = {}) {
  const path = join(dir, name);
  const head = shell ? "#!/bin/sh\n" : `#!${process.execPath}\n`;
  writeFileSync(path, head + body);
  chmodSync(path, 0o755);
  return path;
}

/**
 * Runs the executable on raw bytes: `input` (string or Buffer) is written to
 * its standard input, then `after` lines (strings, each written when the
 * first output line arrives) and, unless `keepOpen`, the input is closed.
 * Resolves with every output line parsed, the raw text and the exit status.
 */
export function runRaw(input, { args = [], cwd, stdin, onFirstLine, keepOpen = false } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { cwd, stdio: [stdin ?? "pipe", "pipe", "pipe"] });
    const out = [];
    const err = [];
    let firstSeen = false;
    child.stdout.on("data", (chunk) => {
      out.push(chunk);
      if (!firstSeen && Buffer.concat(out).includes(10)) {
        firstSeen = true;
        onFirstLine?.(child);
      }
    });
    child.stderr.on("data", (chunk) => err.push(chunk));
    child.on("error", reject);
    child.on("close", (exitStatus, signal) => {
      const text = Buffer.concat(out).toString("utf8");
      const lines = text.split("\n").filter((l) => l !== "").map((l) => JSON.parse(l));
      resolve({ text, lines, exitStatus, signal, stderr: Buffer.concat(err).toString("utf8") });
    });
    if (child.stdin) {
      child.stdin.on("error", () => {});
      if (input !== undefined && input !== null) child.stdin.write(input);
      if (!keepOpen) child.stdin.end();
    }
  });
}

/** The JSON Schema of the protocol, compiled by Ajv (draft 2020-12, strict). */
export function loadSchema() {
  const schema = JSON.parse(readFileSync(schemaPath, "utf8"));
  // strictTuples would ask every positional form to have one fixed length;
  // Edge and TestsEntry may leave their trailing elements off.
  const ajv = new Ajv2020({ strict: true, strictTuples: false, allErrors: true });
  // The one annotation that json-schema-to-typescript reads.
  ajv.addKeyword({ keyword: "tsType", schemaType: "string" });
  ajv.addSchema(schema);
  const validators = new Map();
  const validator = (name) => {
    if (!validators.has(name)) {
      const ref = name === "" ? schema.$id : `${schema.$id}#/$defs/${name}`;
      const v = ajv.getSchema(ref);
      if (v === undefined) throw new Error(`no schema definition ${name}`);
      validators.set(name, v);
    }
    return validators.get(name);
  };
  return { schema, ajv, validator };
}

/**
 * A workspace with one file of each kind the scanning operations report:
 * text, an empty file, a 100-byte file, bytes that are not UTF-8, a
 * directory, and a link to a file outside the root.
 */
export function scanWorkspace() {
  const dir = tempDir();
  const root = join(dir, "ws");
  mkdirSync(join(root, "src"), { recursive: true });
  mkdirSync(join(root, "dir"));
  writeFileSync(join(root, "src", "a.ts"), "// Tax notes\nexport const tax = 1; /* TAX */\nconst url = 'http://x'; // tax\n");
  writeFileSync(join(root, "empty.ts"), "");
  writeFileSync(join(root, "big.ts"), "x".repeat(100));
  writeFileSync(join(root, "latin1.ts"), Buffer.from([0x74, 0x61, 0x78, 0xff, 0x0a]));
  writeFileSync(join(dir, "outside.ts"), "secret\n");
  symlinkSync(join(dir, "outside.ts"), join(root, "escape.ts"));
  return { dir, root };
}
