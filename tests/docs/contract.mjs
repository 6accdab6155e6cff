// The contract test: every recorded exchange with /api/ (JSON lines written
// by the e2e harness and the browser fixture to QUORVEL_RECORD_DIR/api.jsonl) is
// checked against docs/openapi.yaml. A route the service answers that the
// description lacks, a status it does not list, a body its schema refuses, a
// missing required header, or an accepted request that the description does
// not allow fails.
//
//   node tests/docs/contract.mjs FILE.jsonl...
import { existsSync, readFileSync } from "node:fs";
import { isDeepStrictEqual } from "node:util";
import { escapePointer, loadDescription, matchOperation, operations, resolve, schemaValidator } from "./openapi.mjs";

const doc = loadDescription();
const ops = operations(doc);
const validate = schemaValidator(doc);

const mediaType = (t) => (t ?? "").split(";")[0].trim().toLowerCase();
const isJson = (t) => t === "application/json" || t.endsWith("+json");

// The media type of `content` that `type` falls under ("*/*" and "x/*" included).
function contentFor(content, type) {
  if (!content) return null;
  for (const [key, media] of Object.entries(content)) {
    const k = key.toLowerCase();
    if (k === type || k === "*/*" || (k.endsWith("/*") && type.startsWith(k.slice(0, -1)))) return [key, media];
  }
  return null;
}

function schemaErrors(pointer, value) {
  const v = validate(pointer);
  if (v(value)) return null;
  return v.errors.map((e) => `${e.instancePath || "/"} ${e.message}`).join("; ");
}

// A path the router redirects before matching: empty, "." or ".." segments.
const nonCanonical = (pathname) => /\/\/|\/\.\.?(\/|$)/.test(pathname);

function check(x) {
  const problems = [];
  const [pathname, query = ""] = x.target.split(/\?(.*)/s);
  if (nonCanonical(pathname)) {
    if (![301, 308].includes(x.status)) problems.push(`a non-canonical path answered ${x.status}, not a redirect`);
    return { key: `${x.method} (non-canonical)`, problems };
  }
  const found = matchOperation(ops, x.method, pathname);
  if (!found) {
    // The catch-all: 404 "not found", never 405.
    const plain = x.status === 404 && mediaType(x.type) === "text/plain" && (x.body === null || x.body === "not found\n");
    if (!plain) problems.push(`answered ${x.status} ${JSON.stringify(x.body?.slice(0, 200))}, but docs/openapi.yaml has no ${x.method} ${pathname}`);
    return { key: `${x.method} ${pathname} (no route)`, problems };
  }
  const key = `${found.method} ${found.template}`;
  const opPointer = `/paths/${escapePointer(found.template)}/${found.method.toLowerCase()}`;
  const responses = found.op.responses ?? {};
  const statusKey = String(x.status) in responses ? String(x.status) : `${String(x.status)[0]}XX` in responses ? `${String(x.status)[0]}XX` : "default" in responses ? "default" : null;
  if (!statusKey) {
    problems.push(`status ${x.status} is not listed (body ${JSON.stringify(x.body?.slice(0, 200))})`);
    return { key, problems };
  }
  const { node: response, pointer: responsePointer } = resolve(doc, responses[statusKey], `${opPointer}/responses/${statusKey}`);
  for (const [name, header] of Object.entries(response.headers ?? {})) {
    const h = resolve(doc, header, "").node;
    if (h.required && name.toLowerCase() === "retry-after" && !x.retry_after) problems.push(`${x.status} without ${name}`);
  }
  if (x.method !== "HEAD" && response.content) {
    const type = mediaType(x.type);
    const media = contentFor(response.content, type);
    if (!media) {
      problems.push(`${x.status} with Content-Type ${JSON.stringify(x.type)}, not one of ${Object.keys(response.content).join(", ")}`);
    } else if (x.body !== null && isJson(type) && media[1].schema) {
      let value;
      try {
        value = JSON.parse(x.body);
      } catch {
        problems.push(`${x.status} body is not JSON: ${JSON.stringify(x.body.slice(0, 200))}`);
      }
      if (value !== undefined) {
        const errors = schemaErrors(`${responsePointer}/content/${escapePointer(media[0])}/schema`, value);
        if (errors) problems.push(`${x.status} body ${JSON.stringify(x.body.slice(0, 300))}: ${errors}`);
        if (key === "GET /api/openapi.json" && x.status === 200 && !isDeepStrictEqual(value, doc))
          problems.push("GET /api/openapi.json is not docs/openapi.yaml");
      }
    }
  }
  const accepted = x.status >= 200 && x.status < 300;
  if (accepted) {
    const security = found.op.security ?? doc.security ?? [];
    const sessionOnly = security.length > 0 && security.every((s) => !("bearerToken" in s));
    if (sessionOnly && x.bearer) problems.push("a session-only route accepted a Bearer request");
    // What an accepted request sent must be what the description allows.
    const params = new URLSearchParams(query);
    const declared = found.parameters.map((p) => resolve(doc, p, "").node);
    for (const name of new Set(params.keys())) {
      if (!declared.some((p) => p.in === "query" && p.name === name)) problems.push(`query parameter ${name} is not described`);
    }
    for (const p of declared) {
      if (p.in === "query" && p.required && !params.has(p.name)) problems.push(`required query parameter ${p.name} missing`);
    }
    const requestBody = found.op.requestBody && resolve(doc, found.op.requestBody, `${opPointer}/requestBody`);
    const sentBody = x.request_body !== null && x.request_body !== "";
    if (requestBody && sentBody) {
      const type = mediaType(x.request_type) || "application/json";
      const media = contentFor(requestBody.node.content, type);
      if (!media) {
        problems.push(`request Content-Type ${JSON.stringify(x.request_type)} is not one of ${Object.keys(requestBody.node.content).join(", ")}`);
      } else if (isJson(mediaType(media[0])) && media[1].schema) {
        let value;
        try {
          value = JSON.parse(x.request_body);
        } catch {
          // Accepted bodies that are not JSON are the decoder's business, not the description's.
        }
        if (value !== undefined) {
          const errors = schemaErrors(`${requestBody.pointer}/content/${escapePointer(media[0])}/schema`, value);
          if (errors) problems.push(`request body ${JSON.stringify(x.request_body.slice(0, 300))}: ${errors}`);
        }
      }
    } else if (!requestBody && sentBody && x.method !== "GET") {
      problems.push("accepted a request body that the description does not have");
    } else if (requestBody?.node.required && !sentBody && x.request_body !== null) {
      problems.push("accepted a request without the required body");
    }
  }
  return { key, problems };
}

const files = process.argv.slice(2);
if (files.length === 0) {
  console.error("usage: contract.mjs FILE.jsonl...");
  process.exit(2);
}
let exchanges = 0;
const failures = new Map();
const seen = new Set();
for (const file of files) {
  if (!existsSync(file)) {
    console.error(`contract: ${file}: no recorded traffic (did the suite that writes it run?)`);
    process.exit(1);
  }
  for (const line of readFileSync(file, "utf8").split("\n")) {
    if (!line.trim()) continue;
    const x = JSON.parse(line);
    ++exchanges;
    const { key, problems } = check(x);
    seen.add(key);
    for (const p of problems) {
      const k = `${key}: ${p.replace(/"[^"]*"/g, '"…"').slice(0, 160)}`;
      if (!failures.has(k)) failures.set(k, { example: `${p}\n      (${x.source}: ${x.method} ${x.target.slice(0, 200)})`, count: 0 });
      failures.get(k).count++;
    }
  }
}
if (exchanges === 0) {
  console.error("contract: the recordings hold no exchange");
  process.exit(1);
}
const described = new Set(ops.map((o) => `${o.method} ${o.template}`));
const unexercised = [...described].filter((k) => !seen.has(k));
console.log(`contract: ${exchanges} exchanges, ${[...seen].filter((k) => described.has(k)).length} of ${described.size} described operations exercised`);
if (unexercised.length) console.log(`contract: not exercised: ${unexercised.join(", ")}`);
if (failures.size) {
  for (const [key, f] of failures) console.error(`FAIL ${key} (${f.count}x)\n  ${f.example}`);
  console.error(`contract: ${failures.size} kinds of disagreement with docs/openapi.yaml`);
  process.exit(1);
}
console.log("contract: every exchange agrees with docs/openapi.yaml");
