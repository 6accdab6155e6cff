// docs/openapi.yaml loaded for the tests: the document, its operations as
// path patterns, and ajv validators of the schemas it names. The tools come
// from docs/node_modules (npm ci in docs/).
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const docsRequire = createRequire(path.join(root, "docs/package.json"));
const YAML = docsRequire("yaml");
const Ajv2020 = docsRequire("ajv/dist/2020").default;
const addFormats = docsRequire("ajv-formats").default;

export const methods = ["get", "put", "post", "delete", "patch", "head", "options"];

export function loadDescription(file = path.join(root, "docs/openapi.yaml")) {
  return YAML.parse(readFileSync(file, "utf8"));
}

// "/api/artifacts/{id}" as segments: a literal must equal the decoded
// segment, a parameter takes any non-empty one (the router's rules).
export function operations(doc) {
  const ops = [];
  for (const [template, item] of Object.entries(doc.paths ?? {})) {
    for (const method of methods) {
      if (!item[method]) continue;
      ops.push({
        method: method.toUpperCase(),
        template,
        segments: template.split("/").slice(1),
        op: item[method],
        parameters: [...(item.parameters ?? []), ...(item[method].parameters ?? [])],
      });
    }
  }
  return ops;
}

export function decodeSegment(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

export function matchOperation(ops, method, pathname) {
  const segments = pathname.split("/").slice(1).map(decodeSegment);
  const wanted = method === "HEAD" ? "GET" : method;
  for (const o of ops) {
    if (o.method !== wanted || o.segments.length !== segments.length) continue;
    const params = {};
    const fits = o.segments.every((t, i) => {
      if (t.startsWith("{") && t.endsWith("}")) {
        params[t.slice(1, -1)] = segments[i];
        return segments[i] !== "";
      }
      return t === segments[i];
    });
    if (fits) return { ...o, params };
  }
  return null;
}

// Follows a "#/..." reference to what it names, with the pointer of the place.
export function resolve(doc, node, pointer) {
  let seen = 0;
  while (node && typeof node.$ref === "string" && node.$ref.startsWith("#/")) {
    if (++seen > 20) throw new Error("reference loop at " + pointer);
    pointer = node.$ref.slice(1);
    node = node.$ref
      .slice(2)
      .split("/")
      .reduce((n, key) => n?.[key.replace(/~1/g, "/").replace(/~0/g, "~")], doc);
  }
  return { node, pointer };
}

export const escapePointer = (key) => key.replace(/~/g, "~0").replace(/\//g, "~1");

// Validators by JSON pointer into the document, compiled once each.
export function schemaValidator(doc) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addFormat("binary", true);
  ajv.addSchema({ ...doc, $id: "openapi" });
  const cache = new Map();
  return (pointer) => {
    if (!cache.has(pointer)) cache.set(pointer, ajv.compile({ $ref: "openapi#" + pointer }));
    return cache.get(pointer);
  };
}
