// Where the client finds the executable (the binary option, then
// PELO_NATIVE_BINARY, then the platform package next to it) and the bin
// entry that runs it. Each case uses a copy of the built package inside a
// temporary node_modules, so that package resolution sees only what the case
// put there.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { describe, test } from "node:test";
import { binary, fakeExecutable, packageRoot, tempDir } from "./helpers.mjs";

const platformName = `${process.platform}-${process.arch}`;
const pkgName = `@pelo-native/${platformName}`;

/** A project with pelo-native installed and, when asked, its platform package. */
function install({ platformPackage = "with-binary" } = {}) {
  const project = tempDir("pelo-lookup-");
  const client = join(project, "node_modules", "pelo-native");
  mkdirSync(client, { recursive: true });
  cpSync(join(packageRoot, "package.json"), join(client, "package.json"));
  cpSync(join(packageRoot, "dist"), join(client, "dist"), { recursive: true });
  let packaged = null;
  if (platformPackage !== "absent") {
    const dir = join(project, "node_modules", "@pelo-native", platformName);
    mkdirSync(join(dir, "bin"), { recursive: true });
    writeFileSync(join(dir, "package.json"), JSON.stringify({ name: pkgName, version: "0.1.0" }));
    if (platformPackage === "with-binary") packaged = fakeExecutable(join(dir, "bin"), "pelo-native", "exit 0\n", { shell: true });
  }
  return { project, client, packaged, cli: join(client, "dist", "cli.js") };
}

async function importFrom(installation) {
  return import(pathToFileURL(join(installation.client, "dist", "index.js")).href);
}

function withEnv(value, body) {
  const saved = process.env.PELO_NATIVE_BINARY;
  if (value === undefined) delete process.env.PELO_NATIVE_BINARY;
  else process.env.PELO_NATIVE_BINARY = value;
  try {
    return body();
  } finally {
    if (saved === undefined) delete process.env.PELO_NATIVE_BINARY;
    else process.env.PELO_NATIVE_BINARY = saved;
  }
}

describe("executable lookup", () => {
  test("the binary option, then PELO_NATIVE_BINARY, then the platform package", async () => {
    const installation = install();
    const { createClient, platformPackage } = await importFrom(installation);
    assert.equal(platformPackage(), pkgName);
    const other = tempDir();
    const fromOption = fakeExecutable(other, "option", "exit 0\n", { shell: true });
    const fromEnv = fakeExecutable(other, "env", "exit 0\n", { shell: true });
    // [binary option, PELO_NATIVE_BINARY, expected path, expected source]
    const rows = [
      [fromOption, fromEnv, fromOption, "option"],
      [undefined, fromEnv, fromEnv, "env"],
      [undefined, "", installation.packaged, "package"],
      [undefined, undefined, installation.packaged, "package"],
      ["", undefined, installation.packaged, "package"],
    ];
    for (const [option, env, path, source] of rows) {
      const client = withEnv(env, () => createClient({ binary: option, verifyVersion: false }));
      assert.equal(client.binary, path, `option ${option}, env ${env}`);
      assert.equal(client.binarySource, source);
    }
  });

  test("without the platform package the error names the package for this platform", async () => {
    const { createClient } = await importFrom(install({ platformPackage: "absent" }));
    assert.throws(
      () => withEnv(undefined, () => createClient()),
      (error) => {
        assert.equal(error.name, "PeloError");
        assert.equal(error.code, "binary-not-found");
        assert.ok(error.message.includes(`the package ${pkgName}`), error.message);
        assert.ok(error.message.includes(`(${process.platform} ${process.arch})`), error.message);
        assert.ok(error.message.includes("PELO_NATIVE_BINARY"), error.message);
        return true;
      },
    );
  });

  test("a platform package without its executable, and a variable naming nothing", async () => {
    const { createClient } = await importFrom(install({ platformPackage: "empty" }));
    assert.throws(() => withEnv(undefined, () => createClient()), /the package .* is installed, but its executable .*bin\/pelo-native does not exist/);
    assert.throws(() => withEnv(join(tempDir(), "gone"), () => createClient()), /PELO_NATIVE_BINARY names .*gone does not exist/);
  });

  test("platforms without a package are told so", async () => {
    const { platformPackage, PLATFORM_PACKAGES } = await importFrom(install());
    assert.equal(platformPackage("freebsd", "x64"), null);
    assert.equal(platformPackage("linux", "arm64"), "@pelo-native/linux-arm64");
    assert.equal(platformPackage("win32", "x64"), "@pelo-native/win32-x64");
    assert.deepEqual(Object.keys(PLATFORM_PACKAGES), ["linux-x64", "linux-arm64", "win32-x64"]);
  });
});

describe("the pelo-native bin", () => {
  const run = (installation, args, env) =>
    spawnSync(process.execPath, [installation.cli, ...args], {
      env: { ...process.env, PELO_NATIVE_BINARY: "", ...env },
      encoding: "utf8",
      input: "",
    });

  test("runs the executable with the arguments and forwards its output", () => {
    const result = run(install(), ["--handshake"], { PELO_NATIVE_BINARY: binary });
    assert.equal(result.status, 0, result.stderr);
    assert.equal(JSON.parse(result.stdout).name, "pelo-native");
  });

  test("forwards standard input, the exit status and a signal", () => {
    const installation = install();
    const dir = tempDir();
    const echo = fakeExecutable(dir, "echo", 'cat\necho "args:$*" >&2\nexit 7\n', { shell: true });
    const status = run(installation, ["a", "b c"], { PELO_NATIVE_BINARY: echo });
    assert.equal(status.status, 7);
    assert.equal(status.stderr, "args:a b c\n");
    const signalled = fakeExecutable(dir, "signalled", "kill -TERM $$\n", { shell: true });
    const killed = run(installation, [], { PELO_NATIVE_BINARY: signalled });
    assert.equal(killed.signal, "SIGTERM");
    const piped = spawnSync(process.execPath, [installation.cli], {
      env: { ...process.env, PELO_NATIVE_BINARY: echo },
      input: "through\n",
      encoding: "utf8",
    });
    assert.equal(piped.stdout, "through\n");
  });

  test("uses the platform package, and says which one is missing", () => {
    const installed = run(install(), []);
    assert.equal(installed.status, 0, installed.stderr);
    const missing = run(install({ platformPackage: "absent" }), ["--handshake"]);
    assert.equal(missing.status, 127);
    assert.ok(missing.stderr.includes(pkgName), missing.stderr);
  });
});
