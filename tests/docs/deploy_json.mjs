// What the deploy command's e2e tests saw it print with --json (JSON lines
// {"command", "out"} written to QUORVEL_RECORD_DIR/deploy-command.jsonl) is checked against
// docs/deploy-command.schema.json: exactly one JSON object, of its
// subcommand's form.
//   node tests/docs/deploy_json.mjs FILE.jsonl
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { docsRequire, root } from "./openapi.mjs";

const Ajv2020 = docsRequire("ajv/dist/2020").default;
const schema = JSON.parse(readFileSync(path.join(root, "docs/deploy-command.schema.json"), "utf8"));
const ajv = new Ajv2020({ allErrors: true });
ajv.addSchema(schema);

const file = process.argv[2];
if (!file || !existsSync(file)) {
  console.error(`deploy_json: ${file}: no recorded output (did the deploy command's e2e tests run?)`);
  process.exit(1);
}
const counts = {};
let failures = 0;
for (const line of readFileSync(file, "utf8").split("\n")) {
  if (!line.trim()) continue;
  const { command, out } = JSON.parse(line);
  if (!schema.$defs[command]) {
    console.error(`FAIL ${command}: docs/deploy-command.schema.json has no form for it`);
    ++failures;
    continue;
  }
  counts[command] = (counts[command] ?? 0) + 1;
  let value;
  try {
    value = JSON.parse(out);
  } catch {
    console.error(`FAIL ${command}: standard output is not one JSON value: ${JSON.stringify(out.slice(0, 300))}`);
    ++failures;
    continue;
  }
  const validate = ajv.getSchema(`${schema.$id}#/$defs/${command}`);
  if (!validate(value)) {
    console.error(`FAIL ${command}: ${ajv.errorsText(validate.errors)}\n  ${out.slice(0, 300)}`);
    ++failures;
  }
}
const seen = Object.entries(counts).map(([k, n]) => `${k} ${n}`).join(", ");
if (!seen) {
  console.error("deploy_json: no --json output was recorded");
  process.exit(1);
}
console.log(`deploy_json: ${seen}`);
process.exit(failures ? 1 : 0);
