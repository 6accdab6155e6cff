// The dashboard: storage, the list of artifacts and creating one.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createArtifact, recordRequests } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots } from "../lib/harness.mjs";

const fx = fixture();

const storage = (page) => page.$$eval(".storage span", (spans) => spans.map((s) => s.textContent));

async function openDashboard(username) {
  const { user, context, page } = await fx.signedIn(fx.svc, username);
  assert.equal(page.url(), fx.svc.url + "/");
  return { user, context, page };
}

test("without artifacts the table invites an upload; Create without a file sends nothing", async () => {
  const { context, page } = await openDashboard("empty.user");
  assert.deepEqual(await rowTexts(page, "table tbody"), ["No artifacts yet — upload something above."]);
  assert.deepEqual(await storage(page), ["Storage", "0 B / 1.0 GB"]);

  const requests = recordRequests(page);
  await page.fill("#create-form input[name=name]", "nothing chosen");
  await page.click("#create-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show.err"), "Pick at least one file"));
  assert.deepEqual(requests.filter((r) => r.startsWith("POST")), []);
  await context.close();
});

test("an artifact created from two files is listed", async () => {
  const { user, context, page } = await openDashboard("two.files");
  await page.fill("#create-form input[name=name]", "Landing page");
  await page.setInputFiles("#create-form input[name=files]", [
    { name: "index.html", mimeType: "text/html", buffer: Buffer.from("<h1>Hello</h1>\n") },
    { name: "app.css", mimeType: "text/css", buffer: Buffer.from("h1 { color: red; }\n") },
  ]);
  await Promise.all([page.waitForEvent("load"), page.click("#create-form button[type=submit]")]);

  const rows = await rowTexts(page, "table tbody");
  assert.equal(rows.length, 1, rows.join("\n"));
  const [id] = fx.svc.sql("SELECT id FROM artifacts WHERE owner_id = :'o'", { o: String(user.id) })[0];
  assert.match(rows[0], new RegExp(`^Landing page \\| ${id} \\| 34 B \\| \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\| http://${id}\\.localhost Copy \\| Manage$`));
  assert.deepEqual(fx.svc.sql("SELECT path, size FROM files WHERE artifact_id = :'id' ORDER BY path", { id }), [
    ["app.css", "19"],
    ["index.html", "15"],
  ]);
  assert.equal(await page.getAttribute("table tbody a[href^='http']", "target"), "_blank");
  assert.equal(await page.getAttribute("table tbody a[href^='http']", "rel"), "noopener");

  // Newest update first; a fuller table for the screenshots.
  await createArtifact(page, "Design system docs", [["index.html", "<p>docs</p>"], ["assets/logo.svg", "<svg/>"]]);
  await page.reload();
  assert.match((await rowTexts(page, "table tbody"))[0], /^Design system docs \|/);
  assert.deepEqual(await storage(page), ["Storage", "51 B / 1.0 GB"]);
  await screenshots(page, "dashboard");

  await page.click("table tbody tr:has-text('Landing page') >> text=Manage");
  assert.equal(page.url(), `${fx.svc.url}/artifacts/${id}`);
  await context.close();
});

test("a name holding markup is shown as text everywhere", async () => {
  const { context, page } = await openDashboard("markup.user");
  const name = `<img src=x onerror="window.pwned=1"> & <b>bold</b>`;
  const artifact = await createArtifact(page, name, [["index.html", "x"]]);
  await page.reload();
  assert.equal(await page.textContent("table tbody td.name a"), name);
  assert.equal(await page.$$eval("table img, table b", (els) => els.length), 0);

  await page.goto(`${fx.svc.url}/artifacts/${artifact.id}`);
  assert.equal(await page.title(), `${name} · Quorvel`);
  assert.equal(await page.textContent("h1.page-title"), name);
  assert.equal(await page.inputValue("#rename-form input[name=name]"), name);
  assert.equal(await page.$$eval("main img, main b", (els) => els.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await context.close();
});
