// The administration page's account controls: disabling (with the artifacts
// unpublished), the quota, promotion, removal and their refusals; the
// administrator link button, link expiry and who used each link.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots, signIn } from "../lib/harness.mjs";

let admin;
const fx = fixture({
  setUp: async ({ svc }) => {
    admin = await svc.createUser("root", "root password", true);
  },
});

async function openAdmin(options) {
  const { context, page } = await fx.newPage(fx.svc, options);
  await signIn(context, fx.svc, admin);
  await page.goto(fx.svc.url + "/admin");
  await eventually(async () => assert.ok(!(await rowTexts(page, "#users-body")).some((r) => r.startsWith("Loading"))));
  await eventually(async () => assert.ok(!(await rowTexts(page, "#link-details-body")).some((r) => r.startsWith("Loading"))));
  return { context, page };
}

const userRow = async (page, name) => (await rowTexts(page, "#users-body")).find((r) => r.startsWith(name + " |"));
const record = (name) =>
  fx.svc.sql("SELECT disabled, unpublished, is_admin, coalesce(quota_bytes::text, 'default') FROM users WHERE username = :'n'", { n: name })[0];

async function manage(page, name) {
  await page.click(`#users-body button[aria-label='Manage ${name}']`);
  await eventually(async () => assert.equal(await page.textContent("#user-panel-title"), "Manage " + name));
}

async function save(page) {
  await page.click("#user-panel button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Saved"));
}

test("a user is disabled with the artifacts unpublished, given a quota, enabled and promoted", async () => {
  await fx.svc.createUser("dana", "dana password");
  const { context, page } = await openAdmin();
  assert.match(await userRow(page, "dana"), /^dana \|  \| 0 B \| \S.+ \| active \| manage$/);

  await manage(page, "dana");
  assert.match(await page.textContent("#user-panel-facts"), /^0 artifacts, 0 B stored; last signed in never$/);
  await page.check("#user-panel input[name=disabled]");
  await page.check("#user-panel input[name=unpublish]");
  await page.fill("#user-panel input[name=quota_mb]", "2");
  await save(page);
  assert.deepEqual(record("dana"), ["t", "t", "f", String(2 * 1024 * 1024)]);
  await eventually(async () => assert.match(await userRow(page, "dana"), / \| disabled, unpublished \| manage$/));
  await screenshots(page, "admin-users");

  await page.uncheck("#user-panel input[name=disabled]");
  await page.check("#user-panel input[name=is_admin]");
  await page.fill("#user-panel input[name=quota_mb]", "");
  await save(page);
  assert.deepEqual(record("dana"), ["f", "f", "t", "default"]);
  await eventually(async () => assert.match(await userRow(page, "dana"), /^dana \| yes \| .+ \| active \| manage$/));
  await context.close();
});

test("an administrator cannot demote themself; a user is deleted after a confirmation", async () => {
  await fx.svc.createUser("gone.soon", "gone password");
  const { context, page } = await openAdmin({ width: 390 });
  await manage(page, "root");
  await page.uncheck("#user-panel input[name=is_admin]");
  await page.click("#user-panel button[type=submit]");
  await eventually(async () =>
    assert.equal(await page.textContent("#user-error"), "administrators cannot disable, demote or remove themselves"),
  );
  assert.deepEqual(record("root"), ["f", "f", "t", "default"]);

  await manage(page, "gone.soon");
  // Dismissed, nothing happens; accepted, the user goes.
  page.once("dialog", (d) => d.dismiss());
  await page.click("#delete-user");
  assert.equal(fx.svc.sql("SELECT count(*) FROM users WHERE username = 'gone.soon'")[0][0], "1");
  page.once("dialog", (d) => d.accept());
  await page.click("#delete-user");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Deleted gone.soon"));
  assert.equal(fx.svc.sql("SELECT count(*) FROM users WHERE username = 'gone.soon'")[0][0], "0");
  await eventually(async () => assert.equal(await userRow(page, "gone.soon"), undefined));
  assert.equal(await page.isVisible("#user-panel"), false);
  await context.close();
});

test("an administrator link that expires is made by the second button, and the details say who used a link", async () => {
  const { context, page } = await openAdmin();
  await page.selectOption("#link-expiry", "7");
  await page.click("#new-admin-link");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Link created"));
  assert.equal(
    await page.textContent("#new-link-note"),
    "Creates an administrator account. The link stops working after the first signup. It expires in 7 days.",
  );
  const token = (await page.inputValue("#link-url")).split("code=")[1];
  assert.deepEqual(
    fx.svc.sql("SELECT is_admin, expires_at BETWEEN now() + interval '6 days' AND now() + interval '8 days' FROM signup_tokens WHERE token = :'t'", { t: token }),
    [["t", "t"]],
  );
  await eventually(async () =>
    assert.ok((await rowTexts(page, "#link-details-body")).some((r) => r.startsWith(token.slice(0, 12)) && / \| yes \| \S.+ \|  \| $/.test(r))),
  );

  // Used by an account made with it, as the details show.
  const res = await fetch(fx.svc.url + "/api/signup", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code: token, username: "new.admin", password: "new admin password" }),
  });
  assert.equal(res.status, 201);
  await page.reload();
  await eventually(async () =>
    assert.ok((await rowTexts(page, "#link-details-body")).some((r) => r.startsWith(token.slice(0, 12)) && / \| yes \|  \| new\.admin \| \S/.test(r))),
  );
  await screenshots(page, "admin-link-details");
  await context.close();
});
