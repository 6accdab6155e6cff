// A private artifact on a domain of its own (art.localhost) beside the
// application (app.localhost): the sign-in round trip from a deep link and
// back, a signed-in user who is no reader, and a share link opened in a
// fresh browser context.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { eventually, screenshots, signIn } from "../lib/harness.mjs";

const fx = fixture({
  services: { svc: { baseDomain: "app.localhost", env: { ARTIFACT_DOMAIN: "art.localhost" } } },
});

// An artifact of `owner` with `files` on disk and in the rows, visible to
// `access` only.
function privateArtifact(owner, files, access = "readers") {
  const [[id]] = fx.svc.sql("INSERT INTO artifacts(owner_id, name) VALUES (:'o', 'private') RETURNING id", {
    o: String(owner.id),
  });
  for (const [rel, text] of Object.entries(files)) {
    const file = path.join(fx.svc.dataDir, "artifacts", id, rel);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, text);
    fx.svc.sql("INSERT INTO files(artifact_id, path, size) VALUES (:'a', :'p', :'s')", {
      a: id,
      p: rel,
      s: String(Buffer.byteLength(text)),
    });
  }
  fx.svc.sql("INSERT INTO artifact_settings(artifact_id, access) VALUES (:'a', :'x')", { a: id, x: access });
  return { id, origin: `http://${id}.art.localhost:${fx.svc.port}` };
}

test("signed out: a deep link goes through the login page and comes back to it", async () => {
  const owner = await fx.svc.createUser("deep-owner", "owner password");
  const art = privateArtifact(owner, { "docs/page.html": "<title>Deep page</title><p id=deep>the deep page</p>" });
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(art.origin + "/docs/page.html?tab=2");
  assert.equal(new URL(page.url()).origin, fx.svc.url);
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(await page.title(), "Sign in · Quorvel");
  await screenshots(page, "private-login");

  // A failed attempt keeps the way back.
  await page.fill("input[name=username]", owner.username);
  await page.fill("input[name=password]", "wrong password");
  await page.click("button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent("#error"), "invalid username or password"));
  await page.fill("input[name=password]", owner.password);
  await Promise.all([page.waitForURL(art.origin + "/docs/page.html?tab=2"), page.click("button[type=submit]")]);
  assert.equal(await page.textContent("#deep"), "the deep page");
  // The cookie is the artifact host's own; the application's pages are not affected.
  const cookies = await context.cookies(art.origin);
  assert.deepEqual(
    cookies.map((c) => [c.name, c.domain, c.httpOnly, c.sameSite, c.expires]),
    [["quorvel_view", `${art.id}.art.localhost`, true, "Lax", -1]],
  );
  await page.goto(art.origin + "/docs/missing.html");
  assert.equal(await page.textContent("body"), "404 page not found\n");
  await context.close();
});

test("a signed-in user who is no reader gets the 403 page", async () => {
  const owner = await fx.svc.createUser("strict-owner", "owner password");
  const art = privateArtifact(owner, { "index.html": "<p>readers only</p>" });
  const { context, page } = await fx.signedIn(fx.svc, "outsider");
  const answer = await page.goto(art.origin + "/");
  assert.equal(answer.status(), 403);
  assert.equal(new URL(page.url()).pathname, "/view");
  assert.equal((await page.textContent("main p")).trim(), "You do not have access to this artifact.");
  assert.equal((await page.content()).includes("readers only"), false);
  await screenshots(page, "private-forbidden");
  await context.close();
});

test("a share link made on the artifact page opens the artifact in a fresh browser", async () => {
  const { user, context, page } = await fx.signedIn(fx.svc, "sharer");
  const art = privateArtifact(user, { "index.html": "<p id=shared>shared with a link</p>" }, "signed-in");
  await page.goto(`${fx.svc.url}/artifacts/${art.id}`);
  // The form is filled in once the page has read the settings.
  await eventually(async () => assert.equal(await page.isChecked("input[name=access][value=signed-in]"), true));
  await page.fill("#share-form input[name=expires_in_days]", "3");
  await page.click("#share-form button[type=submit]");
  await eventually(async () => assert.equal(await page.isVisible("#share-new"), true));
  const url = new URL(await page.inputValue("#share-url"));
  assert.equal(url.host, `${art.id}.art.localhost`);
  assert.equal(url.pathname, "/.quorvel/share");
  await eventually(async () => assert.equal((await page.$$("#share-list li button")).length, 1));
  await screenshots(page, "private-share-links");

  const fresh = await fx.browser.newContext();
  const visitor = await fresh.newPage();
  await visitor.goto(art.origin + url.pathname + url.search);
  assert.equal(visitor.url(), art.origin + "/");
  assert.equal(await visitor.textContent("#shared"), "shared with a link");

  // Revoked on the page: the visitor's next request is refused.
  await page.click("#share-list li button");
  await eventually(async () => assert.equal((await page.$$("#share-list li button")).length, 0));
  await visitor.goto(art.origin + "/");
  assert.equal(new URL(visitor.url()).origin, fx.svc.url);
  assert.equal(new URL(visitor.url()).pathname, "/login");
  await fresh.close();
  await context.close();
});

test("the dashboard marks private artifacts", async () => {
  const { user, context, page } = await fx.signedIn(fx.svc, "marker");
  privateArtifact(user, { "index.html": "x" });
  await page.reload();
  assert.equal(await page.textContent(".badge.private"), "private");
  await context.close();
});
