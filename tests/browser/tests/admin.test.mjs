// The administration page: users and signup links.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots, signIn } from "../lib/harness.mjs";

let admin;
const fx = fixture({
  setUp: async ({ svc }) => {
    admin = await svc.createUser("root", "root password", true);
    await svc.createUser("member.one", "member password");
    svc.sql("INSERT INTO signup_tokens(token, is_admin) VALUES (repeat('a', 64), false)");
  },
});

async function openAdmin() {
  const { context, page } = await fx.newPage(fx.svc);
  await signIn(context, fx.svc, admin);
  await page.goto(fx.svc.url + "/admin");
  assert.equal(page.url(), fx.svc.url + "/admin");
  await eventually(async () => assert.ok(!(await rowTexts(page, "#links-body")).some((r) => r.startsWith("Loading"))));
  await eventually(async () => assert.ok(!(await rowTexts(page, "#users-body")).some((r) => r.startsWith("Loading"))));
  return { context, page };
}

test("the page lists users oldest first and every signup link", async () => {
  const { context, page } = await openAdmin();
  assert.equal(await page.title(), "Admin · Quorvel");
  const users = await rowTexts(page, "#users-body");
  assert.equal(users.length, 2);
  assert.match(users[0], /^root \| yes \| 0 B \| \S/);
  assert.match(users[1], /^member\.one \|  \| 0 B \| \S/);

  const links = await rowTexts(page, "#links-body");
  // The start-up administrator link and the ordinary one made above, both open.
  assert.equal(links.length, 2);
  assert.ok(links.some((r) => r.includes("/signup?code=" + "a".repeat(64)) && /\|  \| .+ \| active \| revoke$/.test(r)), links.join("\n"));
  assert.ok(links.some((r) => / \| yes \| .+ \| active \| revoke$/.test(r)), links.join("\n"));
  await context.close();
});

test("a new link is always for an ordinary account, can be copied, and revoked", async () => {
  const { context, page } = await openAdmin();
  assert.equal(await page.isVisible("#new-link-box"), false);
  const before = (await rowTexts(page, "#links-body")).length;

  await page.click("#new-link");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Link created"));
  assert.ok(await page.isVisible("#new-link-box"));
  const url = await page.inputValue("#link-url");
  const match = url.match(/^http:\/\/localhost:\d+\/signup\?code=([0-9a-f]{64})$/);
  assert.ok(match, url);
  const token = match[1];
  assert.deepEqual(fx.svc.sql("SELECT is_admin, used_by IS NULL FROM signup_tokens WHERE token = :'t'", { t: token }), [["f", "t"]]);
  await eventually(async () => assert.equal((await rowTexts(page, "#links-body")).length, before + 1));
  const row = (await rowTexts(page, "#links-body")).find((r) => r.includes(token));
  assert.match(row, /\|  \| .+ \| active \| revoke$/);
  await screenshots(page, "admin");

  await page.click("#copy-link");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Copied"));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

  await page.locator("#links-body tr", { hasText: token }).locator("button", { hasText: "revoke" }).click();
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Revoked"));
  await eventually(async () => assert.ok(!(await rowTexts(page, "#links-body")).some((r) => r.includes(token))));
  assert.deepEqual(fx.svc.sql("SELECT count(*) FROM signup_tokens WHERE token = :'t'", { t: token }), [["0"]]);
  await context.close();
});

test("a used link shows as used and has no revoke button", async () => {
  const member = await fx.svc.createUser("member.two", "member password");
  fx.svc.sql("INSERT INTO signup_tokens(token, used_by, used_at) VALUES (repeat('b', 64), :'id', now())", {
    id: String(member.id),
  });
  const { context, page } = await openAdmin();
  const row = (await rowTexts(page, "#links-body")).find((r) => r.includes("b".repeat(64)));
  assert.match(row, /\| used \| $/);
  await context.close();
});
