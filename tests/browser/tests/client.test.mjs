// The shared script: fmtBytes, toast, api and an expired session.
import assert from "node:assert/strict";
import { test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { eventually, signIn } from "../lib/harness.mjs";

const fx = fixture();

test("fmtBytes", async () => {
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(fx.svc.url + "/login");
  const cases = [
    [undefined, ""],
    [null, ""],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [1024 ** 4, "1.0 TB"],
    [1024 ** 5, "1024.0 TB"],
    [3 * 1024 ** 5, "3072.0 TB"],
  ];
  const got = await page.evaluate((inputs) => inputs.map((n) => fmtBytes(n)), cases.map(([n]) => n));
  assert.deepEqual(got, cases.map(([, want]) => want));
  await context.close();
});

test("toast: one element, error style, and a later call restarts the 3.2 s", async () => {
  const { context, page } = await fx.newPage(fx.svc);
  await page.clock.install();
  await page.goto(fx.svc.url + "/login");
  const state = () =>
    page.evaluate(() => {
      const all = document.querySelectorAll(".toast");
      const t = all[0];
      return { count: all.length, text: t?.textContent, show: t?.classList.contains("show"), err: t?.classList.contains("err") };
    });

  assert.equal((await state()).count, 0, "created on first use");
  await page.evaluate(() => toast("Saved"));
  assert.deepEqual(await state(), { count: 1, text: "Saved", show: true, err: false });

  await page.clock.runFor(3000);
  await page.evaluate(() => toast("Broke", true));
  assert.deepEqual(await state(), { count: 1, text: "Broke", show: true, err: true });

  await page.clock.runFor(3000);
  assert.equal((await state()).show, true, "the second call started the time again");
  await page.clock.runFor(300);
  assert.deepEqual(await state(), { count: 1, text: "Broke", show: false, err: true });

  await page.evaluate(() => toast("Fine", false));
  assert.deepEqual(await state(), { count: 1, text: "Fine", show: true, err: false });
  await context.close();
});

test("api: JSON errors fail with their text, plain-text errors with the status text", async () => {
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(fx.svc.url + "/login");
  const outcome = (path, options) =>
    page.evaluate(
      ([p, o]) =>
        api(p, o).then(
          (body) => ({ ok: body }),
          (err) => ({ error: err.message }),
        ),
      [path, options],
    );
  const refused = await outcome("/api/login", { method: "POST", body: "not json" });
  assert.match(refused.error, /^invalid JSON body: /);
  assert.deepEqual(await outcome("/static/missing.js"), { error: "Not Found" });
  assert.deepEqual(await outcome("/healthz"), { ok: "ok" });
  assert.deepEqual(await outcome("/api/logout", { method: "POST" }), { ok: { ok: "true" } });
  await context.close();
});

test("an expired session sends the browser to the sign-in page at the next API call", async () => {
  const admin = await fx.svc.createUser("expiring", "expiring password", true);
  const { context, page } = await fx.newPage(fx.svc);
  const token = await signIn(context, fx.svc, admin);
  await page.goto(fx.svc.url + "/admin");
  await eventually(async () => assert.equal(await page.textContent("#users-body td"), "expiring"));

  fx.svc.sql("UPDATE sessions SET expires_at = now() - interval '1 second' WHERE token = :'t'", { t: token });
  await Promise.all([page.waitForURL(fx.svc.url + "/login"), page.click("#new-link")]);
  assert.deepEqual(fx.svc.sql("SELECT count(*) FROM signup_tokens WHERE used_by IS NULL AND NOT is_admin"), [["0"]]);
  await context.close();
});
