// The artifact page: its files, uploading, deleting, renaming, the public
// link, its hosting settings and deleting the artifact.
import assert from "node:assert/strict";
import { test } from "node:test";
import { allRecorded, createArtifact, recordRequests } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots } from "../lib/harness.mjs";

const fx = fixture();

// A signed-in page on the dashboard, and an artifact of that user.
async function withArtifact(username, files) {
  const { user, context, page } = await fx.signedIn(fx.svc, username);
  const artifact = await createArtifact(page, "Site of " + username, files);
  return { user, context, page, artifact };
}

async function openArtifact(page, artifact) {
  await page.goto(`${fx.svc.url}/artifacts/${artifact.id}`);
  await eventually(async () => assert.ok(!(await rowTexts(page, "#files-body")).includes("Loading…")));
}

const paths = async (page) => (await rowTexts(page, "#files-body")).map((r) => r.split(" | ")[0]);

test("the file list loads at once, in path order, and takes uploads", async () => {
  const { context, page, artifact } = await withArtifact("lister", [
    ["index.html", "<h1>Hi</h1>"],
    ["css/app.css", "body { margin: 0; }"],
  ]);
  await openArtifact(page, artifact);
  assert.equal(await page.getAttribute("main", "data-id"), artifact.id);
  const rows = await rowTexts(page, "#files-body");
  assert.equal(rows.length, 2);
  assert.match(rows[0], /^css\/app\.css \| 19 B \| .+ \| open delete$/);
  assert.match(rows[1], /^index\.html \| 11 B \| .+ \| open delete$/);
  const open = page.locator("#files-body tr", { hasText: "index.html" }).locator("a", { hasText: "open" });
  assert.equal(await open.getAttribute("href"), `http://${artifact.id}.localhost/index.html`);
  assert.equal(await open.getAttribute("target"), "_blank");
  assert.equal(await open.getAttribute("rel"), "noopener");

  await page.setInputFiles("#upload-form input[name=files]", [
    { name: "about.html", mimeType: "text/html", buffer: Buffer.from("<p>About us</p>") },
    { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.alloc(1536, "n") },
  ]);
  await page.click("#upload-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Uploaded"));
  await eventually(async () => assert.deepEqual(await paths(page), ["about.html", "css/app.css", "index.html", "notes.txt"]));
  assert.match((await rowTexts(page, "#files-body"))[3], /^notes\.txt \| 1\.5 KB \|/);
  assert.equal(await page.$eval("#upload-form input[name=files]", (el) => el.files.length), 0, "the form was reset");
  await screenshots(page, "artifact");

  // Upload with nothing chosen: the browser asks for a file, nothing is sent.
  const requests = recordRequests(page);
  const refused = page.$eval("#upload-form input[name=files]", (el) => new Promise((resolve) => el.addEventListener("invalid", () => resolve(true), { once: true })));
  await page.click("#upload-form button[type=submit]");
  assert.equal(await refused, true, "the browser's own check stopped the form");
  await allRecorded(page, requests);
  assert.deepEqual(requests.filter((r) => r.startsWith("POST")), []);
  await context.close();
});

test("files are deleted one by one until the list says so; a cancelled confirmation sends nothing", async () => {
  const { context, page, artifact } = await withArtifact("deleter", [
    ["a.txt", "a"],
    ["docs/b b.txt", "bb"],
  ]);
  await openArtifact(page, artifact);

  const requests = recordRequests(page);
  const dialogs = [];
  let answer = false;
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    answer ? d.accept() : d.dismiss();
  });
  await page.locator("#files-body tr", { hasText: "a.txt" }).locator("button", { hasText: "delete" }).click();
  await eventually(async () => assert.deepEqual(dialogs, ["Delete a.txt?"]));
  await allRecorded(page, requests);
  assert.deepEqual(requests.filter((r) => r.startsWith("DELETE")), []);
  assert.deepEqual(await paths(page), ["a.txt", "docs/b b.txt"]);

  answer = true;
  for (const path of ["docs/b b.txt", "a.txt"]) {
    await page.locator("#files-body tr", { hasText: path }).locator("button", { hasText: "delete" }).click();
    await eventually(async () => assert.ok(!(await paths(page)).includes(path)));
  }
  assert.deepEqual(await rowTexts(page, "#files-body"), ["No files yet."]);
  assert.equal(await page.getAttribute("#files-body td", "colspan"), "4");
  assert.ok(requests.includes(`DELETE /api/artifacts/${artifact.id}/files?path=docs%2Fb%20b.txt`), requests.join("\n"));
  assert.deepEqual(fx.svc.sql("SELECT count(*) FROM files WHERE artifact_id = :'id'", { id: artifact.id }), [["0"]]);

  // Opened again, the empty artifact says the same.
  await openArtifact(page, artifact);
  assert.deepEqual(await rowTexts(page, "#files-body"), ["No files yet."]);
  await context.close();
});

test("renaming reloads the page with the new name; the public link copies", async () => {
  const { context, page, artifact } = await withArtifact("renamer", [["index.html", "x"]]);
  await openArtifact(page, artifact);
  await page.fill("#rename-form input[name=name]", "  Brand new name  ");
  await Promise.all([page.waitForEvent("load"), page.click("#rename-form button[type=submit]")]);
  assert.equal(await page.textContent("h1.page-title"), "Brand new name");
  assert.equal(await page.title(), "Brand new name · Quorvel");
  assert.equal(await page.inputValue("#rename-form input[name=name]"), "Brand new name");

  assert.equal(await page.textContent("#pub"), `http://${artifact.id}.localhost`);
  await page.click("#copy");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Copied"));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `http://${artifact.id}.localhost/`);
  await context.close();
});

test("deleting the artifact asks first, then goes to the dashboard", async () => {
  const { context, page, artifact } = await withArtifact("remover", [["index.html", "x"]]);
  await openArtifact(page, artifact);
  const requests = recordRequests(page);
  const dialogs = [];
  page.once("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.click("#delete");
  await eventually(async () => assert.equal(dialogs.length, 1));
  await allRecorded(page, requests);
  assert.deepEqual(requests.filter((r) => !r.startsWith("GET /healthz?")), [], "a dismissed confirmation sends nothing");
  assert.equal(page.url(), `${fx.svc.url}/artifacts/${artifact.id}`);
  assert.deepEqual(dialogs, ["Delete this artifact and all its files?"]);

  page.once("dialog", (d) => d.accept());
  await Promise.all([page.waitForURL(fx.svc.url + "/"), page.click("#delete")]);
  assert.deepEqual(await rowTexts(page, "table tbody"), ["No artifacts yet — upload something above."]);
  assert.deepEqual(fx.svc.sql("SELECT count(*) FROM artifacts WHERE id = :'id'", { id: artifact.id }), [["0"]]);
  await context.close();
});

test("the settings form shows the artifact's settings and saves them", async () => {
  const { context, page, artifact } = await withArtifact("settler", [["index.html", "<h1>Hi</h1>"]]);
  await openArtifact(page, artifact);
  const field = (name) => `#settings-form [name=${name}]`;
  await eventually(async () => assert.equal(await page.textContent("#password-state"), "(none)"));
  assert.equal(await page.isChecked(field("site")), false);
  assert.equal(await page.isHidden(field("clear_password")), true, "nothing to remove yet");

  await page.check(field("site"));
  await page.check(field("spa"));
  await page.fill(field("password"), "hunter22");
  await page.fill(field("expires_at"), "2030-06-01T12:30");
  await page.click("#settings-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Settings saved"));
  const saved = await page.evaluate(async (id) => {
    const reply = await api(`/api/artifacts/${id}/settings`);
    return { settings: reply.settings, chosen: new Date("2030-06-01T12:30").toISOString() };
  }, artifact.id);
  assert.equal(new Date(saved.settings.expires_at).toISOString(), saved.chosen, "the local time entered");
  delete saved.settings.expires_at;
  assert.deepEqual(saved.settings, {
    site: true,
    spa: true,
    listing: false,
    has_password: true,
    access: "public",
    readers: [],
  });
  await screenshots(page, "artifact-settings");

  // After a reload the form shows what was saved; the password is never shown.
  await openArtifact(page, artifact);
  await eventually(async () => assert.equal(await page.textContent("#password-state"), "(set)"));
  assert.equal(await page.isChecked(field("site")), true);
  assert.equal(await page.isChecked(field("listing")), false);
  assert.equal(await page.inputValue(field("password")), "");
  assert.equal(await page.inputValue(field("expires_at")), "2030-06-01T12:30");

  await page.check(field("clear_password"));
  await page.fill(field("expires_at"), "");
  await page.click("#settings-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent("#password-state"), "(none)"));
  const cleared = await page.evaluate(async (id) => (await api(`/api/artifacts/${id}/settings`)).settings, artifact.id);
  assert.deepEqual(cleared, {
    site: true,
    spa: true,
    listing: false,
    has_password: false,
    expires_at: null,
    access: "public",
    readers: [],
  });
  await context.close();
});

test("a date in the past is said so on saving, and the artifact is marked expired here and on the dashboard", async () => {
  const { context, page, artifact } = await withArtifact("expirer", [["index.html", "<h1>Hi</h1>"]]);
  await openArtifact(page, artifact);
  const field = (name) => `#settings-form [name=${name}]`;
  await eventually(async () => assert.equal(await page.textContent("#password-state"), "(none)"));
  assert.equal(await page.isHidden("#expired-state"), true);
  assert.equal(await page.textContent("#expires-note"), "");

  await page.fill(field("expires_at"), "2020-01-01T00:00");
  await page.click("#settings-form button[type=submit]");
  await eventually(async () =>
    assert.equal(await page.textContent("#expires-note"), "This date is in the past: the artifact now answers 410."),
  );
  assert.equal(await page.isVisible("#expired-state"), true);
  assert.equal(await page.textContent("h1.page-title"), "Site of expirer", "the name itself is unchanged");
  await screenshots(page, "artifact-expired");

  // The dashboard marks it beside its name; the page, loaded again, still does.
  await page.goto(fx.svc.url + "/");
  const row = page.locator("tbody tr", { has: page.locator(`a[href="/artifacts/${artifact.id}"]`) });
  assert.equal(await row.locator("td.name .badge.expired").textContent(), "expired");
  assert.equal(await row.locator("td.name a").textContent(), "Site of expirer");
  await openArtifact(page, artifact);
  assert.equal(await page.isVisible("#expired-state"), true);

  // A date to come takes the mark away.
  await page.fill(field("expires_at"), "2099-01-01T00:00");
  await page.click("#settings-form button[type=submit]");
  await eventually(async () => assert.equal(await page.isHidden("#expired-state"), true));
  assert.equal(await page.textContent("#expires-note"), "");
  await page.goto(fx.svc.url + "/");
  assert.equal(await row.locator("td.name .badge").count(), 0);
  await context.close();
});

test("the first version made from the browser keeps its own creation time after a deploy", async () => {
  const { context, page, artifact } = await withArtifact("versioner", [["index.html", "one"]]);
  // Made a day ago, so that the two times differ on the page whatever the clock's grain.
  fx.svc.sql("UPDATE artifacts SET created_at = created_at - interval '1 day' WHERE id = :'id'", { id: artifact.id });
  await openArtifact(page, artifact);
  await page.setInputFiles("#deploy-files", { name: "index.html", mimeType: "text/html", buffer: Buffer.from("two") });
  await page.click("#deploy-form button[type=submit]");
  await eventually(async () => assert.equal((await rowTexts(page, "#versions-body")).length, 2));
  const [[made]] = fx.svc.sql("SELECT to_json(created_at) #>> '{}' FROM artifacts WHERE id = :'id'", { id: artifact.id });
  const [[second]] = fx.svc.sql("SELECT to_json(created_at) #>> '{}' FROM artifact_versions WHERE artifact_id = :'id' AND version = 2", {
    id: artifact.id,
  });
  const shown = await page.evaluate((iso) => iso.map((t) => new Date(t).toLocaleString()), [made, second]);
  const created = (await rowTexts(page, "#versions-body")).map((r) => r.split(" | ").slice(0, 2).join(" | "));
  assert.deepEqual(created, [`v2 (current) | ${shown[1]}`, `v1 | ${shown[0]}`]);
  await context.close();
});
