// As a user would: pack every package with scripts/pack-npm.sh, install the
// tarballs into a fresh project without the network, import the client by
// its package name (the executable found through the platform package), run
// each operation on the example workspace, and run the bin through npx.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { binary, copyOfExample, exampleGraph, exampleWorkspace, repoRoot, tempDir } from "./helpers.mjs";

const version = JSON.parse(execFileSync(binary, ["--handshake"], { encoding: "utf8" })).version;
const platform = `${process.platform}-${process.arch}`;

// The environment of everything the user runs: no executable named by hand,
// and no registry to reach.
const userEnv = { ...process.env, npm_config_registry: "http://127.0.0.1:9/", npm_config_audit: "false", npm_config_fund: "false" };
delete userEnv.PELO_NATIVE_BINARY;

function readManifest(tarball) {
  return JSON.parse(execFileSync("tar", ["-xzOf", tarball, "package/package.json"], { encoding: "utf8" }));
}

test("the packed tarballs install offline and work as a user would use them", async (t) => {
  const out = tempDir("pelo-pack-");
  execFileSync("bash", [join(repoRoot, "scripts", "pack-npm.sh"), "--out", out, "--binary", binary], { stdio: ["ignore", "pipe", "inherit"] });
  const tarballs = readdirSync(out).filter((f) => f.endsWith(".tgz")).sort();
  assert.deepEqual(tarballs, [`pelo-native-${version}.tgz`, `pelo-native-${platform}-${version}.tgz`]);
  const client = join(out, `pelo-native-${version}.tgz`);
  const native = join(out, `pelo-native-${platform}-${version}.tgz`);

  await t.test("the manifests: exact optional dependency, os and cpu", () => {
    const clientManifest = readManifest(client);
    assert.equal(clientManifest.version, version);
    assert.deepEqual(clientManifest.optionalDependencies, { [`@pelo-native/${platform}`]: version });
    assert.equal(clientManifest.devDependencies, undefined);
    const nativeManifest = readManifest(native);
    assert.equal(nativeManifest.name, `@pelo-native/${platform}`);
    assert.equal(nativeManifest.version, version);
    assert.deepEqual(nativeManifest.os, [process.platform]);
    assert.deepEqual(nativeManifest.cpu, [process.arch]);
    const listing = execFileSync("tar", ["-tvzf", native], { encoding: "utf8" });
    assert.match(listing, /^-rwxr-xr-x .* package\/bin\/pelo-native$/m);
  });

  const project = tempDir("pelo-user-");
  writeFileSync(join(project, "package.json"), JSON.stringify({ name: "user-project", private: true, type: "module" }));
  execFileSync("npm", ["install", "--offline", "--cache", join(project, ".npm-cache"), client, native], { cwd: project, env: userEnv, stdio: ["ignore", "pipe", "pipe"] });

  await t.test("each operation through the installed package", () => {
    const work = copyOfExample();
    const script = join(project, "use.mjs");
    writeFileSync(
      script,
      `import { createClient, PeloError } from "pelo-native";
const work = ${JSON.stringify({ ...work, projectId: "user", ...exampleGraph })};
const ws = ${JSON.stringify(exampleWorkspace)};
const pelo = createClient();
const out = { source: pelo.binarySource, binary: pelo.binary };
out.handshake = (await pelo.handshake()).version;
out.grep = (await pelo.grep({ root: ws, files: ["src/cart.ts"], needles: ["tax"] })).files[0].lines;
out.hash = (await pelo.hash({ root: ws, files: ["src/math.ts"] })).files[0].size;
out.strip = (await pelo.strip({ root: ws, files: ["src/math.ts"] })).files[0].stripped.includes("//");
out.discover = (await pelo.discover({ root: ws, extensions: [".ts"], noGit: true })).stats.fileCount;
out.plan = (await pelo.plan(work)).commit;
out.commit = (await pelo.commit(work)).commit;
out.warm = (await pelo.plan(work)).provenUnaffected;
out.error = await pelo.hash({ root: ws + "/nope", files: [] }).catch((e) => [e instanceof PeloError, e.code]);
console.log(JSON.stringify(out));
`,
    );
    const result = JSON.parse(execFileSync(process.execPath, [script], { cwd: project, env: userEnv, encoding: "utf8" }));
    assert.equal(result.source, "package");
    assert.equal(result.binary, join(project, "node_modules", "@pelo-native", platform, "bin", "pelo-native"));
    assert.deepEqual(result, {
      ...result,
      handshake: version,
      grep: [1],
      hash: 180,
      strip: false,
      discover: 5,
      plan: "skipped",
      commit: "committed",
      warm: ["test/cart.test.ts", "test/format.test.ts"],
      error: [true, "root-unavailable"],
    });
  });

  await t.test("npx pelo-native --version and --handshake run the installed executable", () => {
    const npx = (args) => spawnSync("npx", ["--offline", "--no-install", "pelo-native", ...args], { cwd: project, env: userEnv, encoding: "utf8", input: "" });
    const handshake = npx(["--handshake"]);
    assert.equal(handshake.status, 0, handshake.stderr);
    assert.equal(JSON.parse(handshake.stdout).version, version);
    const viaNpx = npx(["--version"]);
    assert.equal(viaNpx.status, 0, viaNpx.stderr);
    assert.equal(viaNpx.stdout, `pelo-native ${version}\n`);
    // A failing request: the answer and the exit status come through unchanged.
    const refused = npx([]);
    assert.equal(refused.status, 2);
    assert.equal(JSON.parse(refused.stdout).error.code, "bad-request");
  });
});

// The executables cross-built here (presets windows-x64-release and
// linux-arm64-release) go into their platform packages beside this platform's
// package, and the client depends on all of them.
const crossBuilds = [
  {
    platform: "win32-x64", os: "win32", cpu: "x64", exe: "pelo-native.exe",
    binary: join(repoRoot, "build", "windows-x64-release", "pelo-native.exe"),
    // A Windows executable: the PE signature at the offset the DOS header names.
    check(exe) {
      assert.equal(exe.subarray(0, 2).toString("latin1"), "MZ");
      assert.equal(exe.subarray(exe.readUInt32LE(0x3c), exe.readUInt32LE(0x3c) + 4).toString("latin1"), "PE\0\0");
    },
  },
  {
    platform: "linux-arm64", os: "linux", cpu: "arm64", exe: "pelo-native",
    binary: join(repoRoot, "build", "linux-arm64-release", "pelo-native"),
    // A 64-bit little-endian ELF for AArch64 (e_machine 183), stripped of its
    // symbol table as packed.
    check(exe) {
      assert.equal(exe.subarray(0, 4).toString("latin1"), "\x7fELF");
      assert.equal(exe[4], 2);
      assert.equal(exe.readUInt16LE(18), 183);
      assert.ok(!exe.includes(Buffer.from(".symtab\0")), "the packed executable keeps its symbol table");
    },
  },
].filter((c) => c.platform !== platform);
const builtCrossBuilds = crossBuilds.filter((c) => existsSync(c.binary));
test("cross-built executables are packed as their platform packages", { skip: builtCrossBuilds.length === 0 && "no cross build (presets windows-x64-release, linux-arm64-release)" }, () => {
  const out = tempDir("pelo-pack-cross-");
  const given = builtCrossBuilds.flatMap((c) => ["--binary-for", `${c.platform}=${c.binary}`]);
  execFileSync("bash", [join(repoRoot, "scripts", "pack-npm.sh"), "--out", out, "--binary", binary, ...given], { stdio: ["ignore", "pipe", "inherit"] });
  const tarballs = readdirSync(out).filter((f) => f.endsWith(".tgz")).sort();
  assert.deepEqual(tarballs, [`pelo-native-${version}.tgz`, `pelo-native-${platform}-${version}.tgz`, ...builtCrossBuilds.map((c) => `pelo-native-${c.platform}-${version}.tgz`)].sort());
  for (const c of builtCrossBuilds) {
    const tarball = join(out, `pelo-native-${c.platform}-${version}.tgz`);
    const manifest = readManifest(tarball);
    assert.equal(manifest.name, `@pelo-native/${c.platform}`);
    assert.equal(manifest.version, version);
    assert.deepEqual(manifest.os, [c.os]);
    assert.deepEqual(manifest.cpu, [c.cpu]);
    assert.deepEqual(manifest.files, [`bin/${c.exe}`]);
    const listing = execFileSync("tar", ["-tvzf", tarball], { encoding: "utf8" });
    assert.match(listing, new RegExp(`^-rwxr-xr-x .* package/bin/${c.exe.replace(".", "\\.")}$`, "m"));
    c.check(execFileSync("tar", ["-xzOf", tarball, `package/bin/${c.exe}`], { maxBuffer: 64 << 20 }));
  }
  assert.deepEqual(readManifest(join(out, `pelo-native-${version}.tgz`)).optionalDependencies, Object.fromEntries(
    [platform, ...builtCrossBuilds.map((c) => c.platform)].map((p) => [`@pelo-native/${p}`, version])));
});
