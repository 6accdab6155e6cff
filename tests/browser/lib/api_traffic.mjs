// With QUORVEL_RECORD_DIR=<folder>, every answer a page gets from the
// service's /api/ is appended to <folder>/api.jsonl as one JSON line (the form the
// e2e harness writes), for the contract test to check against
// docs/openapi.yaml.
import { appendFileSync } from "node:fs";
import path from "node:path";

// Bodies larger than this are recorded without their bytes.
const recordedBodyBytes = 1 << 20;

export function recordApiTraffic(context, svc) {
  if (!process.env.QUORVEL_RECORD_DIR) return;
  const file = path.join(process.env.QUORVEL_RECORD_DIR, "api.jsonl");
  const app = new URL(svc.url);
  // A page may close before an answer's body is read: what cannot be read
  // any more is recorded as null, never thrown.
  context.on("response", (response) => record(response).catch(() => {}));

  async function record(response) {
    const url = new URL(response.url());
    if (url.host !== app.host || !(url.pathname === "/api" || url.pathname.startsWith("/api/"))) return;
    const request = response.request();
    const sentHeaders = request.headers();
    const headers = response.headers();
    const sent = request.postDataBuffer();
    let body = null;
    if (request.method() !== "HEAD") {
      const bytes = await response.body().catch(() => null);
      if (bytes && bytes.length <= recordedBodyBytes) body = bytes.toString("utf8");
    }
    const line = {
      source: "browser " + (process.argv[1] ?? ""),
      method: request.method(),
      target: url.pathname + url.search,
      bearer: "authorization" in sentHeaders,
      request_type: sentHeaders["content-type"] ?? "",
      request_body: sent && sent.length <= recordedBodyBytes ? sent.toString("utf8") : null,
      status: response.status(),
      type: headers["content-type"] ?? "",
      retry_after: headers["retry-after"] ?? "",
      body,
    };
    appendFileSync(file, JSON.stringify(line) + "\n");
  }
}
