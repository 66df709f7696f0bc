// The committed TypeScript types are what json-schema-to-typescript makes of
// the schema today: a schema change without `npm run generate` fails here.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { generateTypes, outputPath } from "../scripts/generate-types.mjs";

test("src/protocol.generated.ts is regenerated from schema/pelo-native.schema.json", async () => {
  const committed = readFileSync(outputPath, "utf8");
  const fresh = await generateTypes();
  assert.ok(fresh.includes("export interface GrepRequest {"), "the generator produced the request types");
  assert.ok(fresh.includes("export type ImpactPayload = ImpactResult & Elapsed;"), "the generator produced the payload types");
  assert.equal(committed, fresh, "the generated types are stale: run `npm run generate --workspace pelo-native`");
});
