// Sign-in and signup pages, and who is sent where.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { eventually, screenshots, signIn } from "../lib/harness.mjs";

const fx = fixture();

test("the first administrator signs up through the banner link", async () => {
  const banner = fx.svc.bannerURL();
  assert.ok(banner, "no signup URL in the log:\n" + fx.svc.log());
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(banner);
  assert.equal(await page.title(), "Sign up · Quorvel");
  assert.equal((await page.textContent(".tagline")).trim(), "Create the admin account");
  assert.equal(await page.inputValue("input[name=code]"), new URL(banner).searchParams.get("code"));
  // autofocus applies once the document has settled, which may be after goto returns
  await page.waitForFunction(() => document.activeElement?.name === "username", null, { timeout: 5000 });
  await screenshots(page, "signup");

  await page.fill("input[name=username]", "root");
  await page.fill("input[name=password]", "correct horse");
  await Promise.all([page.waitForURL(fx.svc.url + "/"), page.click("button[type=submit]")]);
  assert.equal(await page.title(), "Dashboard · Quorvel");
  assert.equal((await page.textContent("header .mono")).trim(), "root");
  assert.ok(await page.isVisible("header a[href='/admin']"), "an administrator sees the Admin button");
  await context.close();
});

test("a refused signup shows the server's error and stays on the page", async () => {
  const code = fx.svc.sql("INSERT INTO signup_tokens(token) VALUES (md5(random()::text) || md5(random()::text)) RETURNING token")[0][0];
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(`${fx.svc.url}/signup?code=${code}`);
  assert.equal((await page.textContent(".tagline")).trim(), "Create your account");
  await page.fill("input[name=username]", "no spaces allowed");
  await page.fill("input[name=password]", "long enough");
  await page.click("button[type=submit]");
  await eventually(async () =>
    assert.equal(await page.textContent("#error"), "username must be 3-32 chars of [a-zA-Z0-9_.-]"),
  );
  assert.equal(page.url(), `${fx.svc.url}/signup?code=${code}`);
  await context.close();
});

test("a used or unknown signup link shows only the invalid-link message", async () => {
  const { context, page } = await fx.newPage(fx.svc);
  for (const query of ["", "?code=" + "0".repeat(64), "?code=" + new URL(fx.svc.bannerURL()).searchParams.get("code")]) {
    await page.goto(`${fx.svc.url}/signup${query}`);
    assert.equal(
      (await page.textContent("#error")).trim(),
      "This signup link is invalid or has already been used.",
      query,
    );
    assert.equal(await page.$("form"), null, query);
  }
  await context.close();
});

test("a wrong password shows the server's error in the page, without a redirect", async () => {
  const user = await fx.svc.createUser("alice", "right password");
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(fx.svc.url + "/login");
  assert.equal(await page.title(), "Sign in · Quorvel");
  // autofocus applies once the document has settled, which may be after goto returns
  await page.waitForFunction(() => document.activeElement?.name === "username", null, { timeout: 5000 });
  await screenshots(page, "login");

  await page.fill("input[name=username]", user.username);
  await page.fill("input[name=password]", "wrong password");
  await page.click("button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent("#error"), "invalid username or password"));
  assert.equal(page.url(), fx.svc.url + "/login");

  // The next attempt clears the message first and signs in.
  await page.fill("input[name=password]", user.password);
  await Promise.all([page.waitForURL(fx.svc.url + "/"), page.click("button[type=submit]")]);
  assert.equal(await page.isVisible("header a[href='/admin']"), false, "no Admin button for a member");

  await Promise.all([page.waitForURL(fx.svc.url + "/login"), page.click("[data-logout]")]);
  await page.goto(fx.svc.url + "/");
  assert.equal(page.url(), fx.svc.url + "/login", "the session ended with the logout");
  await context.close();
});

test("signed-in visitors are sent from the sign-in and signup pages to the dashboard", async () => {
  const user = await fx.svc.createUser("bob", "bob password");
  const { context, page } = await fx.newPage(fx.svc);
  await signIn(context, fx.svc, user);
  for (const path of ["/login", "/signup"]) {
    await page.goto(fx.svc.url + path);
    assert.equal(page.url(), fx.svc.url + "/", path);
  }
  await context.close();
});

test("an administrator-only page sends a member to the dashboard", async () => {
  const user = await fx.svc.createUser("carol", "carol password");
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(fx.svc.url + "/admin");
  assert.equal(page.url(), fx.svc.url + "/login", "signed out: to the sign-in page");
  await signIn(context, fx.svc, user);
  await page.goto(fx.svc.url + "/admin");
  assert.equal(page.url(), fx.svc.url + "/");
  await context.close();
});
