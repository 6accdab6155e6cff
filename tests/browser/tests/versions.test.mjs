// The artifact page's whole-set replacement and its Versions list: "Replace
// all files" with a folder, each version's own host, restoring an older
// version, and what the page refuses or the service refuses on the way.
import assert from "node:assert/strict";
import { test } from "node:test";
import { allRecorded, createArtifact, deployArtifact, recordRequests } from "../lib/artifacts.mjs";
import { throttleUploads } from "../lib/files.mjs";
import { startGate } from "../lib/upload_gate.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots } from "../lib/harness.mjs";

// Small limits to meet them with small files; one version kept besides the
// current one, so that a deploy prunes the version before the last.
const fx = fixture({ services: { small: { env: { MAX_FILE_BYTES: "1000", USER_QUOTA_BYTES: "3000", VERSIONS_KEPT: "1" } } } });

async function openArtifact(service, page, id) {
  await page.goto(`${service.url}/artifacts/${id}`);
  await eventually(async () => {
    assert.ok(!(await rowTexts(page, "#files-body")).includes("Loading…"));
    assert.ok(!(await rowTexts(page, "#versions-body")).includes("Loading…"));
  });
}

const listedPaths = async (page) => (await rowTexts(page, "#files-body")).map((r) => r.split(" | ")[0]);

// The Versions list as "v2 (current) | <files> | <own host> | <restore and delete, or nothing>", without the time and size.
async function listedVersions(page) {
  return (await rowTexts(page, "#versions-body")).map((r) => {
    const [version, , files, , host, action] = r.split(" | ");
    return `${version} | ${files} | ${host.replace(/ Copy$/, "")} | ${action}`;
  });
}

// Status and body of `path` on the artifact host `label` (an id, or id--vN).
async function served(context, service, label, path) {
  const visitor = await context.newPage();
  try {
    const res = await visitor.goto(`http://${label}.localhost:${service.port}${path}`);
    return { status: res.status(), body: await res.text() };
  } finally {
    await visitor.close();
  }
}

// Every [path, expected] on the host: a string is the body it serves, 404 that it has none.
async function assertServes(context, service, label, expected) {
  for (const [path, want] of expected) {
    const got = await served(context, service, label, path);
    if (want === 404) assert.equal(got.status, 404, `${label}${path} should be gone`);
    else assert.deepEqual(got, { status: 200, body: want }, `${label}${path}`);
  }
}

// Confirms the next dialog and returns its message.
function acceptNextDialog(page) {
  return new Promise((resolve) =>
    page.once("dialog", (d) => {
      resolve(d.message());
      d.accept();
    }),
  );
}

const firstSet = [
  ["index.html", "<h1>first</h1>"],
  ["css/app.css", "body { color: red; }"],
  ["old/only.txt", "only in the first"],
];
const secondSet = [
  ["index.html", "<h1>second</h1>"],
  ["css/app.css", "body { color: red; }"],
  ["new/deep/only.txt", "only in the second"],
];

test("Replace all files with a folder: the host serves exactly the new set, the lists show it and two versions", async (t) => {
  const gate = await startGate(fx.svc.port);
  t.after(() => gate.close());
  const oldSite = fx.folder("site", {
    "index.html": "<h1>Old</h1>",
    "css/app.css": "body { margin: 0; }",
    "docs/guide.txt": "guide, first edition",
    "docs/gone/old.txt": "only in the old set",
  });
  const newSite = fx.folder("site-next", {
    "index.html": "<h1>New</h1>",
    "css/app.css": "body { margin: 0; }",
    "docs/guide.txt": "guide, second edition",
    "docs/added/deep/new.txt": "only in the new set",
    // Large enough for the throttled upload to be seen running.
    "media/big.txt": Buffer.alloc(384 * 1024, "b"),
  });
  const { user, context, page } = await fx.signedIn(fx.svc, "replacer");
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#create-form [data-folder]")]);
  await chooser.setFiles(oldSite);
  await page.fill("#create-form input[name=name]", "Replaced site");
  await Promise.all([page.waitForEvent("load"), page.click("#create-form button[type=submit]")]);
  const [[id]] = fx.svc.sql("SELECT id FROM artifacts WHERE owner_id = :'o'", { o: String(user.id) });
  await openArtifact(gate, page, id);
  assert.equal(await page.isVisible("#deploy-section"), true);
  assert.deepEqual(await listedVersions(page), [`v1 (current) | 4 | http://${id}--v1.localhost/ | `]);

  const [folderChooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#deploy-form [data-folder]")]);
  await folderChooser.setFiles(newSite);
  const summary = await page.textContent("#deploy-form ~ .selection");
  assert.match(summary, /^5 files, 384\.\d KB, from the folder site-next: /);
  assert.equal(await page.textContent("#upload-form ~ .selection"), "", "the other form keeps its own choice");

  const requests = recordRequests(page);
  // The page's progress is slow; the service has only the start of the
  // upload until the gate is released, so the form stays locked meanwhile.
  const throttle = await throttleUploads(page, 128 * 1024);
  gate.hold(16 * 1024);
  await page.click("#deploy-form button[type=submit]");
  await eventually(async () => {
    assert.match(await page.textContent("#deploy-section .progress-text"), /^\d+(\.\d)? (B|KB) of 384\.\d KB · \d+% · /);
  });
  assert.equal(await page.getAttribute("#deploy-section .progress progress", "aria-label"), "Progress of the new version");
  assert.equal(await page.isVisible("#upload-form ~ .progress"), false, "only the running form shows progress");
  const enabled = await page.$$eval("#upload-form *, #deploy-form *", (els) =>
    els.filter((el) => "disabled" in el && !el.disabled).map((el) => el.outerHTML),
  );
  assert.deepEqual(enabled, [], "both upload forms are locked");
  await screenshots(page, "artifact-replacing");
  gate.release();
  await throttle.detach();

  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Published version 2"));
  assert.deepEqual(
    requests.filter((r) => !r.startsWith("GET")),
    [`POST /api/artifacts/${id}/deploy`],
  );
  await eventually(async () =>
    assert.deepEqual(await listedPaths(page), [
      "css/app.css",
      "docs/added/deep/new.txt",
      "docs/guide.txt",
      "index.html",
      "media/big.txt",
    ]),
  );
  await eventually(async () =>
    assert.deepEqual(await listedVersions(page), [
      `v2 (current) | 5 | http://${id}--v2.localhost/ | `,
      `v1 | 4 | http://${id}--v1.localhost/ | restore delete`,
    ]),
  );
  assert.equal(await page.textContent("#deploy-form ~ .selection"), "", "the choice is cleared with the form");
  assert.equal(await page.$eval("#deploy-form button[type=submit]", (b) => b.disabled), false, "unlocked again");

  await assertServes(context, fx.svc, id, [
    ["/", "<h1>New</h1>"],
    ["/css/app.css", "body { margin: 0; }"],
    ["/docs/guide.txt", "guide, second edition"],
    ["/docs/added/deep/new.txt", "only in the new set"],
    ["/docs/gone/old.txt", 404],
  ]);
  assert.equal((await served(context, fx.svc, id, "/media/big.txt")).body.length, 384 * 1024);
  await screenshots(page, "artifact-replaced");
  assert.equal(await page.isVisible("#rule-warnings"), false, "no rules files, nothing passed over");

  // The lines of the rules files that the service passed over are listed,
  // and stay in view after the toast.
  const [rulesChooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#deploy-form [data-folder]")]);
  await rulesChooser.setFiles(
    fx.folder("site-rules", { "index.html": "<h1>Rules</h1>", _headers: "/*\n  Set-Cookie: a=b\nnot-a-path\n  X-Lost: 1\n" }),
  );
  await page.click("#deploy-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Published version 3"));
  const listed = await page.$$eval("#rule-warnings li", (items) => items.map((li) => li.textContent));
  assert.equal(listed.length, 3, listed.join("\n"));
  assert.equal(listed[0], "_headers line 2: Set-Cookie cannot be set here");
  assert.match(listed[1], /^_headers line 3: a path line must hold one path such as "\/", "\/blog\/:slug" or "\/assets\/\*"/);
  assert.equal(listed[2], "_headers line 4: left out with the refused path line 3");
  assert.equal(await page.isVisible("#rule-warnings"), true);
  await context.close();
});

test("each version's link opens that version's own host, which serves that version's files", async () => {
  const { context, page } = await fx.signedIn(fx.svc, "versions.viewer");
  const artifact = await createArtifact(page, "Two versions", firstSet);
  await deployArtifact(page, artifact.id, secondSet);
  await openArtifact(fx.svc, page, artifact.id);

  // The links carry no port (they assume the standard one): the browser is
  // sent to this service's port instead, the address shown staying as it is.
  await context.route(/^http:\/\/[^/:]+\.localhost\//, (route) => {
    const u = new URL(route.request().url());
    u.port = String(fx.svc.port);
    route.continue({ url: u.href });
  });
  const expected = {
    1: [["/", "<h1>first</h1>"], ["/old/only.txt", "only in the first"], ["/new/deep/only.txt", 404]],
    2: [["/", "<h1>second</h1>"], ["/new/deep/only.txt", "only in the second"], ["/old/only.txt", 404]],
  };
  for (const n of [2, 1]) {
    const link = page.locator("#versions-body tr", { hasText: `v${n}` }).locator("a");
    assert.equal(await link.getAttribute("target"), "_blank");
    const [popup] = await Promise.all([page.waitForEvent("popup"), link.click()]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), `http://${artifact.id}--v${n}.localhost/`);
    assert.equal(await popup.textContent("h1"), n === 1 ? "first" : "second");
    await popup.close();
    await assertServes(context, fx.svc, `${artifact.id}--v${n}`, expected[n]);
  }
  await context.unrouteAll();

  await page.locator("#versions-body tr", { hasText: "v1" }).locator("button", { hasText: "Copy" }).click();
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Copied"));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `http://${artifact.id}--v1.localhost/`);
  await context.close();
});

test("restoring the first version asks first, then serves its files again as a new current version", async () => {
  const { context, page } = await fx.signedIn(fx.svc, "restorer");
  const artifact = await createArtifact(page, "Restored", firstSet);
  await deployArtifact(page, artifact.id, secondSet);
  await openArtifact(fx.svc, page, artifact.id);
  const requests = recordRequests(page);
  const restore = page.locator("#versions-body tr", { hasText: "v1" }).locator("button", { hasText: "restore" });
  assert.equal(await restore.getAttribute("aria-label"), "Restore version 1");

  const dismissed = new Promise((resolve) =>
    page.once("dialog", (d) => {
      resolve(d.message());
      d.dismiss();
    }),
  );
  await restore.click();
  assert.equal(await dismissed, "Restore version 1? Its files replace the current ones.");
  await allRecorded(page, requests);
  assert.deepEqual(requests.filter((r) => r.startsWith("POST")), [], "a dismissed confirmation sends nothing");

  const confirmed = acceptNextDialog(page);
  await restore.click();
  await confirmed;
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Restored version 1"));
  assert.deepEqual(requests.filter((r) => r.startsWith("POST")), [`POST /api/artifacts/${artifact.id}/versions/1/restore`]);
  await eventually(async () =>
    assert.deepEqual(await listedVersions(page), [
      `v3 (current) | 3 | http://${artifact.id}--v3.localhost/ | `,
      `v2 | 3 | http://${artifact.id}--v2.localhost/ | restore delete`,
      `v1 | 3 | http://${artifact.id}--v1.localhost/ | restore delete`,
    ]),
  );
  await eventually(async () => assert.deepEqual(await listedPaths(page), ["css/app.css", "index.html", "old/only.txt"]));
  await assertServes(context, fx.svc, artifact.id, [
    ["/", "<h1>first</h1>"],
    ["/old/only.txt", "only in the first"],
    ["/new/deep/only.txt", 404],
  ]);
  await assertServes(context, fx.svc, `${artifact.id}--v3`, [["/old/only.txt", "only in the first"]]);
  await screenshots(page, "artifact-restored");
  await context.close();
});

test("Replace all files refuses in the page a file over the limit or a set past the quota (the current set counts as freed), and shows the service's refusal", async () => {
  const { user, context, page } = await fx.signedIn(fx.small, "limited.replacer");
  // 1000 of this artifact's bytes and 1500 of another's: 500 are left.
  const artifact = await createArtifact(page, "Limited", [["index.html", "x".repeat(1000)]]);
  await createArtifact(page, "Other", [["a.txt", "o".repeat(1000)], ["b.txt", "o".repeat(500)]]);
  await openArtifact(fx.small, page, artifact.id);
  const requests = recordRequests(page);
  const cases = [
    {
      name: "a file over the limit",
      tree: { "index.html": "small", "media/big.txt": "b".repeat(1001) },
      error: "media/big.txt is 1001 B; the limit is 1000 B. Nothing was uploaded.",
    },
    {
      // 1600 bytes in place of the current 1000: 600 more.
      name: "more than the quota leaves",
      tree: { "index.html": "n".repeat(800), "more.txt": "m".repeat(800) },
      error: "These files need 600 B more storage; 500 B is left. Nothing was uploaded.",
    },
  ];
  for (const c of cases) {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#deploy-form [data-folder]")]);
    await chooser.setFiles(fx.folder("refused", c.tree));
    await page.click("#deploy-form button[type=submit]");
    await eventually(async () => assert.equal(await page.textContent("#deploy-form ~ .error"), c.error, c.name));
  }
  await screenshots(page, "artifact-replace-refused");
  assert.deepEqual(requests.filter((r) => r.startsWith("POST")), [], "nothing was sent");
  assert.deepEqual(await listedVersions(page), [`v1 (current) | 1 | http://${artifact.id}--v1.localhost/ | `]);

  // When the quota the page checked is out of date (space used from
  // elsewhere meanwhile), the service's refusal is shown and nothing changes.
  await page.route("**/api/quota", (route) =>
    route.fulfill({ json: { limit_bytes: 3000, remaining_bytes: 3000, used_bytes: 0 } }),
  );
  const [stale] = await Promise.all([page.waitForEvent("filechooser"), page.click("#deploy-form [data-folder]")]);
  await stale.setFiles(fx.folder("stale", { "index.html": "n".repeat(800), "more.txt": "m".repeat(800) }));
  await page.click("#deploy-form button[type=submit]");
  await eventually(async () => {
    assert.match(await page.textContent(".toast.show"), /^storage quota exceeded: \d\.\d KB of 2\.9 KB used$/);
    assert.equal(await page.getAttribute(".toast", "class"), "toast err show");
  });
  await page.unrouteAll();
  assert.equal(await page.$eval("#deploy-form button[type=submit]", (b) => b.disabled), false, "unlocked again");
  assert.match(await page.textContent("#deploy-form ~ .selection"), /^2 files, /, "the choice is kept for another try");
  assert.deepEqual(await listedVersions(page), [`v1 (current) | 1 | http://${artifact.id}--v1.localhost/ | `]);
  assert.deepEqual(await listedPaths(page), ["index.html"]);

  // 1500 in place of 1000 is exactly what is left: taken, though no path of
  // the current set comes back (an upload beside it could add only 500).
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#deploy-form [data-folder]")]);
  await chooser.setFiles(fx.folder("fits", { "home.html": "n".repeat(1000), "more.txt": "m".repeat(500) }));
  assert.equal(await page.textContent("#deploy-form ~ .error"), "", "a new choice clears the refusal");
  await page.click("#deploy-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Published version 2"));
  await eventually(async () => {
    assert.deepEqual(await listedPaths(page), ["home.html", "more.txt"]);
    assert.deepEqual(await listedVersions(page), [
      `v2 (current) | 2 | http://${artifact.id}--v2.localhost/ | `,
      `v1 | 1 | http://${artifact.id}--v1.localhost/ | restore delete`,
    ]);
  });
  assert.deepEqual(
    fx.small.sql("SELECT COALESCE(sum(f.size), 0) FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = :'o'", {
      o: String(user.id),
    }),
    [["3000"]],
  );
  await context.close();
});

test("a restore the service refuses shows its message and leaves the lists as the service has them", async () => {
  const { context, page } = await fx.signedIn(fx.small, "refused.restorer");
  // v1 holds 1000 bytes, v2 100; another artifact takes 2500 of the 3000.
  const artifact = await createArtifact(page, "Shrunk", [["index.html", "1".repeat(1000)]]);
  await deployArtifact(page, artifact.id, [["index.html", "2".repeat(100)]]);
  await createArtifact(page, "Filler", [["a.txt", "f".repeat(1000)], ["b.txt", "f".repeat(1000)], ["c.txt", "f".repeat(500)]]);
  await openArtifact(fx.small, page, artifact.id);
  const versionsBefore = await listedVersions(page);
  assert.deepEqual(versionsBefore, [
    `v2 (current) | 1 | http://${artifact.id}--v2.localhost/ | `,
    `v1 | 1 | http://${artifact.id}--v1.localhost/ | restore delete`,
  ]);

  // Past the quota: 413 with the service's sentence; nothing changes.
  const restoreV1 = page.locator("#versions-body tr", { hasText: "v1" }).locator("button", { hasText: "restore" });
  let confirmed = acceptNextDialog(page);
  await restoreV1.click();
  await confirmed;
  await eventually(async () => {
    assert.equal(await page.textContent(".toast.show"), "storage quota exceeded: 3.4 KB of 2.9 KB used");
    assert.equal(await page.getAttribute(".toast", "class"), "toast err show");
  });
  assert.deepEqual(await listedVersions(page), versionsBefore);
  assert.deepEqual(await rowTexts(page, "#files-body").then((r) => r.map((x) => x.split(" | ").slice(0, 2).join(" | "))), [
    "index.html | 100 B",
  ]);
  await assertServes(context, fx.small, artifact.id, [["/", "2".repeat(100)]]);

  // Meanwhile another tab deploys v3, which prunes v1 (one version is kept
  // besides the current one). The stale row's restore is refused with 404;
  // the page then shows what the service has.
  await deployArtifact(page, artifact.id, [["index.html", "3".repeat(50)], ["three.txt", "3"]]);
  confirmed = acceptNextDialog(page);
  await restoreV1.click();
  await confirmed;
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "version not found"));
  await eventually(async () =>
    assert.deepEqual(await listedVersions(page), [
      `v3 (current) | 2 | http://${artifact.id}--v3.localhost/ | `,
      `v2 | 1 | http://${artifact.id}--v2.localhost/ | restore delete`,
    ]),
  );
  await eventually(async () => assert.deepEqual(await listedPaths(page), ["index.html", "three.txt"]));
  await screenshots(page, "artifact-restore-refused");
  await context.close();
});
