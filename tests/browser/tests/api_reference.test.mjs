// The API reference page (/docs/api, rendered from docs/openapi.yaml at build
// time): it shows every route, loads nothing from another origin, and has no
// critical or serious accessibility finding and no sideways scroll at
// either width.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { root, screenshots, widths } from "../lib/harness.mjs";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");
const fx = fixture();

async function seriousViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .filter((v) => v.impact === "critical" || v.impact === "serious")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

test("the reference page lists every path, from the service alone, accessibly at both widths", async () => {
  const { context, page } = await fx.newPage(fx.svc);
  // The generator's page names its maker's logo on another host; the
  // service's Content-Security-Policy keeps it from being fetched.
  const elsewhere = [];
  const fromElsewhere = (url) => !["data:", "blob:"].includes(new URL(url).protocol) && new URL(url).origin !== fx.svc.url;
  page.on("response", (r) => fromElsewhere(r.url()) && elsewhere.push(r.url()));
  page.on("requestfailed", (r) => {
    if (fromElsewhere(r.url()) && r.failure()?.errorText !== "csp") elsewhere.push(r.url());
  });
  const answer = await page.goto(fx.svc.url + "/docs/api");
  assert.equal(answer.status(), 200);
  const unbuilt = await page.getByText("made without the page generator").count();
  assert.equal(unbuilt, 0, "the service was built without docs/node_modules: run npm ci in docs/ and build again");
  // Every path of the description is listed on the page.
  const description = JSON.parse(readFileSync(path.join(root, "build/api-docs/openapi.json"), "utf8"));
  const paths = Object.keys(description.paths);
  assert.ok(paths.length > 15);
  // The generator renders the operations after the load: wait until every path is on the page.
  await page.waitForFunction((ps) => ps.every((p) => document.body.textContent.includes(p)), paths, { timeout: 30000 });
  const text = await page.evaluate(() => document.body.textContent);
  for (const p of paths) assert.ok(text.includes(p), p);

  const found = [];
  for (const width of widths) {
    await page.setViewportSize({ width, height: 800 });
    for (const v of await seriousViolations(page)) found.push(`at ${width}: ${v}`);
    const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    if (wide > 0) found.push(`at ${width}: ${wide} px wider than the window`);
  }
  await screenshots(page, "api-reference");
  assert.deepEqual(found, []);
  assert.deepEqual(elsewhere, []);
  await context.close();
});
