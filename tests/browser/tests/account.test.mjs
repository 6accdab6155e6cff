// The Account page: the password change and the session list.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { eventually, randomHex, rowTexts, screenshots, signIn } from "../lib/harness.mjs";

const fx = fixture();

// A session of the user elsewhere (another browser), straight into the database.
function otherSession(user) {
  const token = randomHex(32);
  fx.svc.sql("INSERT INTO sessions(token, user_id, expires_at, created_at) VALUES (:'t', :'id', now() + interval '1 day', now() - interval '1 hour')", {
    t: token,
    id: String(user.id),
  });
  return token;
}

const sessionsOf = (user) => fx.svc.sql("SELECT count(*) FROM sessions WHERE user_id = :'id'", { id: String(user.id) })[0][0];

// The Account page of `user` in a new browser, reached from the header,
// once it lists `sessions` sessions.
async function openAccount(user, sessions, options) {
  const { context, page } = await fx.newPage(fx.svc, options);
  await signIn(context, fx.svc, user);
  await page.goto(fx.svc.url + "/");
  await Promise.all([page.waitForURL(fx.svc.url + "/account"), page.click("header a[href='/account']")]);
  await eventually(async () => assert.equal((await rowTexts(page, "#sessions-body")).length, sessions));
  return { context, page };
}

const login = (username, password) =>
  fetch(fx.svc.url + "/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username, password }),
  });

test("the password is changed with the current one, and the other sessions end", async () => {
  const user = await fx.svc.createUser("pw.user", "password pw.user");
  otherSession(user);
  const { context, page } = await openAccount(user, 2);
  assert.equal(await page.title(), "Account · Quorvel");
  const rows = await rowTexts(page, "#sessions-body");
  assert.match(rows[0], /^\S.+ \| \S.+ \| yes \| $/, rows.join("\n"));
  assert.match(rows[1], /^\S.+ \| \S.+ \|  \| end$/, rows.join("\n"));
  await screenshots(page, "account");

  await page.fill("#password-form input[name=current]", "not the password");
  await page.fill("#password-form input[name=new]", "a new password");
  await page.fill("#password-form input[name=again]", "a new password");
  await page.click("#password-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent("#password-error"), "wrong password"));
  assert.equal(sessionsOf(user), "2");

  await page.fill("#password-form input[name=current]", "password pw.user");
  await page.fill("#password-form input[name=again]", "another one");
  await page.click("#password-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent("#password-error"), "The two new passwords differ"));

  await page.fill("#password-form input[name=again]", "a new password");
  await page.click("#password-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Password changed"));
  assert.equal(await page.inputValue("#password-form input[name=current]"), "", "the form is emptied");
  await eventually(async () => assert.equal((await rowTexts(page, "#sessions-body")).length, 1));
  assert.equal(sessionsOf(user), "1");
  assert.equal((await login("pw.user", "password pw.user")).status, 401);
  assert.equal((await login("pw.user", "a new password")).status, 200);
  await context.close();
});

test("one other session is ended, then all the others, and this one stays", async () => {
  const user = await fx.svc.createUser("sess.user", "password sess.user");
  otherSession(user);
  otherSession(user);
  otherSession(user);
  const { context, page } = await openAccount(user, 4, { width: 390 });

  await page.locator("#sessions-body button", { hasText: "end" }).first().click();
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Session ended"));
  await eventually(async () => assert.equal((await rowTexts(page, "#sessions-body")).length, 3));
  assert.equal(sessionsOf(user), "3");

  await page.click("#revoke-others");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "2 other sessions ended"));
  await eventually(async () => assert.equal((await rowTexts(page, "#sessions-body")).length, 1));
  assert.match((await rowTexts(page, "#sessions-body"))[0], / \| yes \| $/);
  // This browser is still signed in.
  await page.reload();
  assert.equal(page.url(), fx.svc.url + "/account");
  await context.close();
});
