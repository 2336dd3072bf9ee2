// Writes the JSON Schema of every type src/bridge/types.ts exports (the command contract
// `Commands` among them) to the file given as the only argument, for the back end's tests to hold
// the commands' arguments and answers against.
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { createGenerator } from "ts-json-schema-generator";

const [output] = process.argv.slice(2);
if (!output) {
  console.error("usage: node scripts/command-schema.mjs OUTPUT.json");
  process.exit(2);
}

const page = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const schema = createGenerator({
  path: resolve(page, "src/bridge/types.ts"),
  tsconfig: resolve(page, "tsconfig.json"),
  type: "*",
  // The records are closed: a key the page doesn't declare is a key one side forgot.
  additionalProperties: false,
  expose: "export",
  topRef: true,
  jsDoc: "none",
  // vue-tsc checks the types; the generator only reads them.
  skipTypeCheck: true,
}).createSchema("*");

mkdirSync(dirname(resolve(output)), { recursive: true });
writeFileSync(output, JSON.stringify(schema, null, 2) + "\n");
