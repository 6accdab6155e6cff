// Publishing folders: the Folder button, a dropped folder, the checks made
// before anything is sent, and an upload in progress with its Cancel button.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { createArtifact, recordRequests } from "../lib/artifacts.mjs";
import { dropPaths, filesUnder, png, throttleUploads } from "../lib/files.mjs";
import { startGate } from "../lib/upload_gate.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots } from "../lib/harness.mjs";

// A small file limit and quota, to meet them with small files.
const fx = fixture({ services: { small: { env: { MAX_FILE_BYTES: "1000", USER_QUOTA_BYTES: "3000" } } } });

const storedPaths = (service, user) =>
  service
    .sql("SELECT f.path FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = :'o' ORDER BY f.path", {
      o: String(user.id),
    })
    .map(([p]) => p);

test("a site of nested folders chosen with the Folder button is served on its host with its styles, image and /about/", async () => {
  const site = fx.folder("site", {
    "index.html": `<!doctype html><title>Home</title><link rel="stylesheet" href="css/site.css">
      <h1>Home</h1><img id="logo" src="img/logo.png" alt="logo"><a id="about-link" href="about/">About</a>`,
    "css/site.css": "body { background: rgb(1, 2, 3); }",
    "img/logo.png": png,
    "about/index.html": `<!doctype html><title>About</title><link rel="stylesheet" href="../css/site.css"><p id="about">About us</p>`,
  });
  const { user, context, page } = await fx.signedIn(fx.svc, "folder.user");
  await page.fill("#create-form input[name=name]", "Nested site");
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#create-form [data-folder]")]);
  assert.ok(chooser.isMultiple());
  await chooser.setFiles(site);
  const summary = await page.textContent("#create-form ~ .selection");
  assert.match(summary, /^4 files, \d+ B, from the folder site: /);
  for (const p of ["index.html", "css/site.css", "img/logo.png", "about/index.html"]) assert.ok(summary.includes(p), summary);
  assert.equal(await page.$eval("#create-form input[name=files]", (el) => el.files.length), 4, "the file field shows the choice");
  await screenshots(page, "dashboard-folder");

  await Promise.all([page.waitForEvent("load"), page.click("#create-form button[type=submit]")]);
  assert.deepEqual(storedPaths(fx.svc, user), ["about/index.html", "css/site.css", "img/logo.png", "index.html"]);
  const [[id, name]] = fx.svc.sql("SELECT id, name FROM artifacts WHERE owner_id = :'o'", { o: String(user.id) });
  assert.equal(name, "Nested site");

  const site404s = [];
  const visitor = await context.newPage();
  visitor.on("response", (r) => r.status() >= 400 && site404s.push(r.url()));
  await visitor.goto(`http://${id}.localhost:${fx.svc.port}/`);
  assert.equal(await visitor.title(), "Home");
  assert.equal(await visitor.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(1, 2, 3)");
  assert.equal(await visitor.$eval("#logo", (img) => img.complete && img.naturalWidth), 2);
  await Promise.all([visitor.waitForEvent("load"), visitor.click("#about-link")]);
  assert.equal(visitor.url(), `http://${id}.localhost:${fx.svc.port}/about/`);
  assert.equal(await visitor.textContent("#about"), "About us");
  assert.equal(await visitor.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(1, 2, 3)");
  assert.deepEqual(site404s, []);
  await context.close();
});

test("a folder dropped on the artifact page is walked to the bottom, past 100 entries a folder, and added", async () => {
  const tree = { "index.html": "<p>new</p>", "docs/deep/er/leaf.txt": "leaf" };
  for (let i = 0; i < 130; i++) tree[`docs/page-${String(i).padStart(3, "0")}.txt`] = `page ${i}`;
  const dropped = fx.folder("dropped", tree);
  const { user, context, page } = await fx.signedIn(fx.svc, "drop.user");
  const artifact = await createArtifact(page, "Dropped", [["index.html", "<p>old one</p>"], ["keep.txt", "kept"]]);
  await page.goto(`${fx.svc.url}/artifacts/${artifact.id}`);
  await eventually(async () => assert.equal((await rowTexts(page, "#files-body")).length, 2));

  await dropPaths(page, "#upload-form", [dropped]);
  await eventually(async () => assert.match(await page.textContent("#upload-form ~ .selection"), /^132 files, .+, dropped: /));
  await page.click("#upload-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Uploaded"));
  await eventually(async () => assert.equal((await rowTexts(page, "#files-body")).length, 133));
  assert.equal(await page.textContent("#upload-form ~ .selection"), "", "the choice is cleared with the form");

  const paths = storedPaths(fx.svc, user);
  assert.equal(paths.length, 133);
  for (const p of ["docs/deep/er/leaf.txt", "docs/page-000.txt", "docs/page-099.txt", "docs/page-100.txt", "docs/page-129.txt", "keep.txt"])
    assert.ok(paths.includes(p), p);
  assert.deepEqual(fx.svc.sql("SELECT size FROM files WHERE artifact_id = :'id' AND path = 'index.html'", { id: artifact.id }), [["10"]]);
  await context.close();
});

test("files that cannot all be stored are refused in the page, and nothing is sent", async () => {
  const twins = [fx.folder("a", { "index.html": "a", "a.txt": "a" }), fx.folder("b", { "index.html": "b" })];
  const { user, context, page } = await fx.signedIn(fx.small, "refused.user");
  // 1000 of the 3000 bytes are used.
  await createArtifact(page, "Existing", [["index.html", "x".repeat(1000)]]);
  await page.reload();
  const requests = recordRequests(page);
  const pick = (files) =>
    page.setInputFiles(
      "#create-form input[name=files]",
      files.map(([name, size]) => ({ name, mimeType: "application/octet-stream", buffer: Buffer.alloc(size, "q") })),
    );
  const cases = [
    {
      name: "two dropped folders holding the same path",
      choose: () => dropPaths(page, "#create-form", twins),
      error: "Two files would both be stored as index.html. Nothing was uploaded.",
    },
    {
      name: "a file over the limit",
      choose: () => pick([["ok.txt", 10], ["big.bin", 1001]]),
      error: "big.bin is 1001 B; the limit is 1000 B. Nothing was uploaded.",
    },
    {
      name: "more than the quota has left",
      choose: () => pick([["a.bin", 700], ["b.bin", 700], ["c.bin", 601]]),
      error: "These files need 2001 B more storage; 2000 B is left. Nothing was uploaded.",
    },
  ];
  for (const c of cases) {
    await c.choose();
    await eventually(async () => assert.notEqual(await page.textContent("#create-form ~ .selection"), "", c.name));
    await page.click("#create-form button[type=submit]");
    await eventually(async () => assert.equal(await page.textContent("#create-form ~ .error"), c.error, c.name));
  }
  assert.equal(await page.getAttribute("#create-form ~ .error", "aria-live"), "polite");
  await screenshots(page, "dashboard-refused");
  assert.deepEqual(requests.filter((r) => r.startsWith("POST")), []);

  // Exactly what is left fits, and the error goes away.
  await pick([["a.bin", 1000], ["b.bin", 1000]]);
  await Promise.all([page.waitForEvent("load"), page.click("#create-form button[type=submit]")]);
  assert.deepEqual(fx.small.sql("SELECT count(*) FROM artifacts WHERE owner_id = :'o'", { o: String(user.id) }), [["2"]]);
  await context.close();
});

test("on the artifact page, files replaced at their paths count only for what they add", async () => {
  const { user, context, page } = await fx.signedIn(fx.small, "replacer.user");
  const artifact = await createArtifact(page, "Replaced", [["index.html", "x".repeat(1000)]]);
  await page.goto(`${fx.small.url}/artifacts/${artifact.id}`);
  await eventually(async () => assert.equal((await rowTexts(page, "#files-body")).length, 1));
  const files = (extra) =>
    [["index.html", 1000], ["a.txt", 1000], ["b.txt", 500], ["c.txt", 500 + extra]].map(([name, size]) => ({
      name,
      mimeType: "text/plain",
      buffer: Buffer.alloc(size, "r"),
    }));

  // 3300 bytes sent, 1000 of them replace index.html: 2300 more, with 2000 left.
  await page.setInputFiles("#upload-form input[name=files]", files(300));
  await page.click("#upload-form button[type=submit]");
  await eventually(async () =>
    assert.equal(await page.textContent("#upload-form ~ .error"), "These files need 2.2 KB more storage; 2.0 KB is left. Nothing was uploaded."),
  );
  // 3000 sent, 2000 more: exactly what is left.
  await page.setInputFiles("#upload-form input[name=files]", files(0));
  assert.equal(await page.textContent("#upload-form ~ .error"), "", "a new choice clears the refusal");
  await page.click("#upload-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Uploaded"));
  assert.deepEqual(storedPaths(fx.small, user), ["a.txt", "b.txt", "c.txt", "index.html"]);
  await context.close();
});

test("a slow upload shows its progress with the form locked, asks before leaving, and Cancel stores nothing", async (t) => {
  const gate = await startGate(fx.svc.port);
  t.after(() => gate.close());
  const { user, context, page } = await fx.signedIn(fx.svc, "slow.user");
  await page.goto(gate.url + "/");
  await page.setInputFiles("#create-form input[name=files]", [
    { name: "big.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(3 * 1024 * 1024, "s") },
  ]);
  // The throttle makes the page's progress slow; the gate lets the service
  // have only the start of the upload, whatever the throttle does.
  const throttle = await throttleUploads(page, 128 * 1024);
  gate.hold(64 * 1024);
  await page.click("#create-form button[type=submit]");

  await eventually(async () => {
    assert.match(await page.textContent(".progress-text"), /^\d+(\.\d)? (B|KB|MB) of 3\.0 MB · \d+% · \d+(\.\d)? (B|KB)\/s$/);
    assert.ok((await page.$eval(".progress progress", (p) => p.value)) > 0);
  }, 10000);
  assert.ok(await page.isVisible(".progress"));
  const enabled = await page.$$eval("#create-form input, #create-form button", (els) =>
    els.filter((el) => !el.disabled).map((el) => el.outerHTML),
  );
  assert.deepEqual(enabled, [], "every field and button of the form is locked");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Cancel");
  await screenshots(page, "dashboard-uploading");

  // Leaving asks first; staying keeps the upload going.
  const asked = new Promise((resolve) =>
    page.once("dialog", async (d) => {
      await d.dismiss();
      resolve(d.type());
    }),
  );
  await page.evaluate(() => {
    window.location.href = "/tokens";
  });
  assert.equal(await asked, "beforeunload");
  assert.equal(page.url(), gate.url + "/");
  assert.ok(await page.isVisible(".progress"));

  // The server has begun to stage the file that Cancel is to throw away.
  await eventually(async () => assert.equal(filesUnder(path.join(fx.svc.dataDir, "tmp")).length, 1));
  await page.click(".progress button");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Upload cancelled"));
  assert.equal(await page.isVisible(".progress"), false);
  assert.equal(await page.$eval("#create-form button[type=submit]", (b) => b.disabled), false, "unlocked again");

  // The service has seen the request cut off and thrown its part away;
  // only then may the rest of the page's sending go free.
  await eventually(async () => assert.deepEqual(filesUnder(path.join(fx.svc.dataDir, "tmp")), [], "no staged file is left"));
  await throttle.detach();
  gate.release();
  assert.deepEqual(fx.svc.sql("SELECT count(*) FROM artifacts WHERE owner_id = :'o'", { o: String(user.id) }), [["0"]]);
  // Nothing holds the page any more.
  await Promise.all([page.waitForURL(gate.url + "/tokens"), page.click("a[href='/tokens']")]);
  await context.close();
});
