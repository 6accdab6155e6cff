// The artifact page's traffic chart: drawn by the server from the counted
// days, readable by a screen reader, and clean under axe at both widths.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";
import { createArtifact } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { screenshots, widths } from "../lib/harness.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const fx = fixture();

test("the artifact page charts the last 30 days with their total, axe clean", async () => {
  const { page } = await fx.signedIn(fx.svc, "charted");
  await page.goto(fx.svc.url + "/");
  const artifact = await createArtifact(page, "Charted", [["index.html", "<p>hi</p>"]]);
  // Days as earlier flushes left them: 3 requests four days ago, 9 today.
  fx.svc.sql(
    "INSERT INTO artifact_traffic(artifact_id, day, requests, bytes) VALUES " +
      "(:'id', (now() AT TIME ZONE 'UTC')::date - 4, 3, 3000), (:'id', (now() AT TIME ZONE 'UTC')::date, 9, 9000)",
    { id: artifact.id },
  );
  await page.goto(`${fx.svc.url}/artifacts/${artifact.id}`);

  const chart = page.getByRole("img", { name: /^Requests per day: 12 requests \(11\.7 KB\) in the last 30 days$/ });
  assert.equal(await chart.count(), 1);
  assert.equal(await page.textContent("#traffic-total"), "12 requests (11.7 KB) in the last 30 days");
  const bars = await page.$$eval(".traffic-chart rect", (rs) =>
    rs.map((r) => ({ height: Number(r.getAttribute("height")), title: r.querySelector("title").textContent })),
  );
  assert.equal(bars.length, 30);
  // Oldest first: today last and tallest, four days ago a third of it.
  assert.equal(bars[29].height, 60);
  assert.equal(bars[25].height, 20);
  assert.match(bars[29].title, /^\d{4}-\d\d-\d\d: 9 requests$/);
  assert.equal(bars.filter((b) => b.height === 0).length, 28);

  await page.addScriptTag({ content: axeSource });
  for (const width of widths) {
    await page.setViewportSize({ width, height: 800 });
    const result = await page.evaluate(() => window.axe.run("#traffic", { resultTypes: ["violations"] }));
    assert.deepEqual(
      result.violations.map((v) => `${v.id} at ${width}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`),
      [],
    );
  }
  await screenshots(page, "artifact-traffic");
});
