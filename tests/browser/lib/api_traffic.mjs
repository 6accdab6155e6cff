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
  context.on("response", async (response) => {
    const url = new URL(response.url());
    if (url.host !== app.host || !(url.pathname === "/api" || url.pathname.startsWith("/api/"))) return;
    const request = response.request();
    const headers = await request.allHeaders().catch(() => ({}));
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
      bearer: "authorization" in headers,
      request_type: headers["content-type"] ?? "",
      request_body: sent && sent.length <= recordedBodyBytes ? sent.toString("utf8") : null,
      status: response.status(),
      type: (await response.headerValue("content-type")) ?? "",
      retry_after: (await response.headerValue("retry-after")) ?? "",
      body,
    };
    appendFileSync(file, JSON.stringify(line) + "\n");
  });
}
