// The committed TypeScript types are what json-schema-to-typescript makes of
// the schema today (a schema change without `npm run generate` fails here),
// and the published declarations type a consumer's code.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";
import { generateTypes, outputPath } from "../scripts/generate-types.mjs";

test("src/protocol.generated.ts is regenerated from schema/pelo-native.schema.json", async () => {
  const committed = readFileSync(outputPath, "utf8");
  const fresh = await generateTypes();
  assert.ok(fresh.includes("export interface GrepRequest {"), "the generator produced the request types");
  assert.ok(fresh.includes("export type ImpactPayload = ImpactResult & Elapsed;"), "the generator produced the payload types");
  assert.equal(committed, fresh, "the generated types are stale: run `npm run generate --workspace pelo-native`");
});

test("the published declarations type a consumer's calls, and refuse wrong ones", () => {
  const dir = mkdtempSync(join(tmpdir(), "pelo-types-"));
  try {
    const entry = fileURLToPath(new URL("../dist/index.js", import.meta.url));
    writeFileSync(
      join(dir, "consumer.ts"),
      `import { createClient, PeloError, type GrepPayload, type ImpactPayload, type PeloErrorCode, type ProgressLine } from ${JSON.stringify(entry)};
const pelo = createClient({ binary: "/bin/true", concurrency: 2, timeoutMs: 1000 });
export async function main(): Promise<void> {
  const grep: GrepPayload = await pelo.grep({ root: ".", files: ["a.ts"], needles: ["x"], maxMatchesPerFile: 3 });
  const line: number | null = grep.files[0].line;
  const plan: ImpactPayload = await pelo.plan({ root: ".", projectId: "p", stateDir: "s", edges: [["a.ts", "./b"], { from: "a.ts", to: "./c", dynamic: true }], testsMap: [["a.ts"], { sourceFile: "b.ts", tests: ["b.test.ts"] }] });
  const affected: string[] = plan.plan.affectedTests;
  const commit: "skipped" | "committed" | "superseded" | "locked" | "error" = plan.commit;
  const elapsed: number = plan.elapsedMs;
  const hashed = await pelo.hash({ root: ".", files: [] });
  const digest: string | null = hashed.files[0].sha256;
  const found = await pelo.discover({ root: ".", extensions: [".ts"] }, { signal: new AbortController().signal, onProgress: (event: ProgressLine) => void event.total });
  const source: "git" | "walk" = found.source;
  try {
    await pelo.commit({ root: ".", projectId: "p", stateDir: "s", gc: true });
  } catch (error) {
    if (error instanceof PeloError) {
      const code: PeloErrorCode = error.code;
      const status: number | null = error.exitStatus;
      void [code, status];
    }
  }
  // @ts-expect-error needles are required
  await pelo.grep({ root: ".", files: [] });
  // @ts-expect-error plan decides persist itself
  await pelo.plan({ root: ".", projectId: "p", stateDir: "s", persist: true });
  // @ts-expect-error a member that names no field
  await pelo.hash({ root: ".", files: [], maxbytes: 3 });
  // @ts-expect-error impact needs its projectId
  await pelo.impact({ root: ".", stateDir: "s" });
  // @ts-expect-error an Edge has two to four elements
  await pelo.plan({ root: ".", projectId: "p", stateDir: "s", edges: [["a.ts"]] });
  void [line, affected, commit, elapsed, digest, source];
}
`,
    );
    const tsc = fileURLToPath(new URL("../../node_modules/typescript/bin/tsc", import.meta.url));
    const types = fileURLToPath(new URL("../../node_modules/@types", import.meta.url));
    const result = spawnSync(
      process.execPath,
      [tsc, "--noEmit", "--strict", "--target", "ES2022", "--module", "NodeNext", "--moduleResolution", "NodeNext", "--typeRoots", types, "--types", "node", join(dir, "consumer.ts")],
      { encoding: "utf8" },
    );
    assert.equal(result.status, 0, result.stdout + result.stderr);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
