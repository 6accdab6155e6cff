// The artifact page's Aliases section and what the Versions list shows of
// aliases: each alias's version, host (with Copy) and expiry, its deletion,
// the aliases beside the version they point at, and the deletion of a kept
// version that no alias holds.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createArtifact, deployArtifact } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots } from "../lib/harness.mjs";

const fx = fixture({ services: { kept: { env: { VERSIONS_KEPT: "3" } } } });

// Sets an alias through the API from inside the page.
async function putAlias(page, id, name, body) {
  return page.evaluate(
    async ([id, name, body]) =>
      api(`/api/artifacts/${encodeURIComponent(id)}/aliases/${name}`, {
        method: "PUT",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
      }),
    [id, name, body],
  );
}

function acceptNextDialog(page) {
  return new Promise((resolve) =>
    page.once("dialog", (d) => {
      resolve(d.message());
      d.accept();
    }),
  );
}

// The Versions list as "v2 (current) aliases: a | <actions>".
async function listedVersions(page) {
  return (await rowTexts(page, "#versions-body")).map((r) => {
    const cells = r.split(" | ");
    return `${cells[0].replace(/\s+/g, " ")} | ${cells[5]}`;
  });
}

test("the Aliases section lists each alias with its host and expiry; deleting one and a kept version updates both lists", async () => {
  const { context, page } = await fx.signedIn(fx.kept, "aliaser");
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const artifact = await createArtifact(page, "Previews", [["index.html", "<h1>one</h1>"]]);
  await deployArtifact(page, artifact.id, [["index.html", "<h1>two</h1>"]]);
  await deployArtifact(page, artifact.id, [["index.html", "<h1>three</h1>"]]);
  await putAlias(page, artifact.id, "pr-42", { version: 2, expires_in_days: 30 });
  await putAlias(page, artifact.id, "stable", { version: 3 });

  await page.goto(`${fx.kept.url}/artifacts/${artifact.id}`);
  const host = (name) => `http://${name}--${artifact.id}.localhost`;
  const rows = (await rowTexts(page, "#aliases-body")).map((r) => r.replace(/\s+/g, " "));
  assert.equal(rows.length, 2);
  assert.match(rows[0], /^pr-42 \| v2 \| (\S+) Copy \| \d{4}-\d\d-\d\d \d\d:\d\d \| delete$/);
  assert.equal(rows[0].split(" | ")[2], `${host("pr-42")} Copy`);
  assert.equal(rows[1], `stable | v3 | ${host("stable")} Copy | never | delete`);
  await eventually(async () =>
    assert.deepEqual(await listedVersions(page), [
      "v3 (current) aliases: stable | ",
      "v2 aliases: pr-42 | restore",
      "v1 | restore delete",
    ]),
  );
  await screenshots(page, "artifact-aliases");

  await page.locator("#aliases-body tr", { hasText: "pr-42" }).locator("button", { hasText: "Copy" }).click();
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Copied"));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), host("pr-42") + "/");

  // Deleted: gone from the section, and its version can be deleted now.
  const del = page.locator("#aliases-body tr", { hasText: "pr-42" }).locator("button", { hasText: "delete" });
  assert.equal(await del.getAttribute("aria-label"), "Delete alias pr-42");
  const asked = acceptNextDialog(page);
  await del.click();
  assert.equal(await asked, "Delete the alias pr-42? Its host answers 404 from then on.");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Deleted alias pr-42"));
  assert.deepEqual((await rowTexts(page, "#aliases-body")).map((r) => r.split(" | ")[0]), ["stable"]);
  await eventually(async () =>
    assert.deepEqual(await listedVersions(page), [
      "v3 (current) aliases: stable | ",
      "v2 | restore delete",
      "v1 | restore delete",
    ]),
  );

  const dropVersion = page.locator("#versions-body tr", { hasText: "v1" }).locator("button", { hasText: "delete" });
  assert.equal(await dropVersion.getAttribute("aria-label"), "Delete version 1");
  const confirmed = acceptNextDialog(page);
  await dropVersion.click();
  assert.equal(await confirmed, "Delete version 1 and its files?");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Deleted version 1"));
  await eventually(async () =>
    assert.deepEqual(await listedVersions(page), ["v3 (current) aliases: stable | ", "v2 | restore delete"]),
  );
  const gone = await context.newPage();
  assert.equal((await gone.goto(`http://${artifact.id}--v1.localhost:${fx.kept.port}/`)).status(), 404);
  await gone.close();

  // The last alias deleted: the section says there are none.
  const last = acceptNextDialog(page);
  await page.locator("#aliases-body tr", { hasText: "stable" }).locator("button", { hasText: "delete" }).click();
  await last;
  await eventually(async () => assert.deepEqual(await rowTexts(page, "#aliases-body"), ["No aliases yet."]));
  await context.close();
});
