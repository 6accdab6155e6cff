// A page on an artifact host plants its owner's session cookie for the whole
// base domain with a longer path, so that the browser sends it first on the
// API. The visitor's next upload must be refused rather than land in the
// planter's account, and signing in again must work.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createArtifact } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, signIn } from "../lib/harness.mjs";

const baseDomain = "quorvel.test";
const fx = fixture({ baseDomain });

const artifactsOf = (user) =>
  fx.svc.sql("SELECT name FROM artifacts WHERE owner_id = :'o' ORDER BY name", { o: String(user.id) }).map((r) => r[0]);

async function uploadFromDashboard(page, name) {
  await page.fill("#create-form input[name=name]", name);
  await page.setInputFiles("#create-form input[name=files]", [
    { name: "index.html", mimeType: "text/html", buffer: Buffer.from("<p>private notes</p>") },
  ]);
  await page.click("#create-form button[type=submit]");
}

test("a cookie planted by an artifact page is refused and cleared; the visitor signs in again", async () => {
  const planter = await fx.svc.createUser("planter", "planter password");
  const victim = await fx.svc.createUser("victim", "victim password");

  // The planter publishes a page that sets their own session for the base domain.
  const { context: planterContext, page: planterPage } = await fx.newPage(fx.svc);
  const planterToken = await signIn(planterContext, fx.svc, planter);
  await planterPage.goto(fx.svc.url + "/");
  const bait = await createArtifact(planterPage, "bait", [
    [
      "index.html",
      `<title>bait</title><script>
        document.cookie = "quorvel_session=${planterToken}; Domain=${baseDomain}; Path=/api";
        document.title = "planted";
      </script>`,
    ],
  ]);
  await planterContext.close();
  assert.equal(bait.url, `http://${bait.id}.${baseDomain}`);

  // The victim, signed in, visits it.
  const { context, page } = await fx.newPage(fx.svc);
  await signIn(context, fx.svc, victim);
  await page.goto(`http://${bait.id}.${baseDomain}:${fx.svc.port}/`);
  await eventually(async () => assert.equal(await page.title(), "planted"));
  const sessions = (await context.cookies()).filter((c) => c.name === "quorvel_session");
  assert.deepEqual(sessions.map((c) => `${c.domain}${c.path}`).sort(), [`.${baseDomain}/api`, `${baseDomain}/`]);

  // The dashboard is the victim's (the planted cookie is not sent for "/"),
  // but the upload goes to the API with both cookies: refused, not filed
  // under the planter's name, and every session cookie is cleared.
  await page.goto(fx.svc.url + "/");
  assert.equal(page.url(), fx.svc.url + "/");
  await Promise.all([page.waitForURL(fx.svc.url + "/login"), uploadFromDashboard(page, "victim's upload")]);
  assert.deepEqual(artifactsOf(planter), ["bait"]);
  assert.deepEqual(artifactsOf(victim), []);
  assert.deepEqual((await context.cookies()).filter((c) => c.name === "quorvel_session"), []);

  // Signing in again is enough: the upload lands in the victim's account.
  await page.fill("#login-form input[name=username]", victim.username);
  await page.fill("#login-form input[name=password]", victim.password);
  await Promise.all([page.waitForURL(fx.svc.url + "/"), page.click("#login-form button[type=submit]")]);
  await Promise.all([page.waitForEvent("load"), uploadFromDashboard(page, "victim's upload")]);
  await eventually(async () => assert.deepEqual(artifactsOf(victim), ["victim's upload"]));
  assert.deepEqual(artifactsOf(planter), ["bait"]);
  await context.close();
});
