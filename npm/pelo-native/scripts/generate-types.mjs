// Generates src/protocol.generated.ts, the TypeScript types of every request,
// response and progress line, from the JSON Schema in schema/ at the
// repository root. Run after changing the schema:
//
//   npm run generate --workspace pelo-native
//
// test/types.test.mjs regenerates the file in memory and fails when the
// committed copy differs.
import { readFile, writeFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import { compile } from "json-schema-to-typescript";

export const schemaPath = fileURLToPath(new URL("../../../schema/pelo-native.schema.json", import.meta.url));
export const outputPath = fileURLToPath(new URL("../src/protocol.generated.ts", import.meta.url));

const BANNER = `/* eslint-disable */
// Generated from schema/pelo-native.schema.json by
// npm/pelo-native/scripts/generate-types.mjs (json-schema-to-typescript).
// Do not edit: change the schema and run \`npm run generate\`.`;

export async function generateTypes() {
  const schema = JSON.parse(await readFile(schemaPath, "utf8"));
  return compile(schema, "PeloNativeMessage", {
    bannerComment: BANNER,
    // Requests accept members they do not name, but the types list only
    // the ones that mean something.
    additionalProperties: false,
    // Every definition is an entry point, referenced or not.
    unreachableDefinitions: true,
    // minItems would turn needles into a tuple type.
    ignoreMinAndMaxItems: true,
    strictIndexSignatures: true,
    format: true,
    style: { printWidth: 100 },
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await writeFile(outputPath, await generateTypes());
  console.log(`wrote ${outputPath}`);
}
