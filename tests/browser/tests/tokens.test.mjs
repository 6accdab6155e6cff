// The Tokens page: creating a token (its secret shown once), copying it,
// the list, revoking; and copying where the clipboard API is missing.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";
import { createArtifact } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots } from "../lib/harness.mjs";

const fx = fixture();

async function openTokens(username) {
  const { user, context, page } = await fx.signedIn(fx.svc, username);
  await Promise.all([page.waitForURL(fx.svc.url + "/tokens"), page.click("header a[href='/tokens']")]);
  await eventually(async () => assert.ok(!(await rowTexts(page, "#tokens-body")).includes("Loading…")));
  return { user, context, page };
}

const me = (secret) => fetch(fx.svc.url + "/api/me", { headers: { Authorization: "Bearer " + secret } });

// The deploy command built beside the service, run as a CI job runs it: the
// address and the token from the environment, no credentials file.
const deployCommand = path.join(path.dirname(process.env.QUORVEL_BINARY), "quorvel-deploy");
function runCommand(secret, args) {
  const home = mkdtempSync(path.join(os.tmpdir(), "quorvel-ci-"));
  try {
    return spawnSync(deployCommand, args, {
      encoding: "utf8",
      env: { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: home, QUORVEL_URL: fx.svc.url, QUORVEL_TOKEN: secret },
    });
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

async function createToken(page, name, expiry) {
  await page.fill("#token-name", name);
  await page.selectOption("#token-expiry", expiry);
  await page.click("#token-form button[type=submit]");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Token created"));
  return page.inputValue("#token-secret");
}

test("a token is created with its secret shown once, copied, listed, used and revoked", async () => {
  const { user, context, page } = await openTokens("token.user");
  assert.equal(await page.title(), "Tokens · Quorvel");
  assert.deepEqual(await rowTexts(page, "#tokens-body"), ["No tokens yet."]);
  assert.equal(await page.isVisible("#new-token-box"), false);

  const secret = await createToken(page, "ci", "90");
  assert.match(secret, /^qvt_[0-9a-f]{64}$/);
  assert.equal(await page.textContent("#token-secret-name"), "ci");
  assert.equal(await page.textContent("#token-export"), "export QUORVEL_TOKEN=" + secret);
  assert.equal(await page.inputValue("#token-name"), "", "the form is ready for the next one");
  await eventually(async () => assert.match((await rowTexts(page, "#tokens-body"))[0], /^ci \| \S.+ \| \S.+ \| never \| revoke$/));
  assert.deepEqual(
    fx.svc.sql("SELECT name, expires_at BETWEEN now() + interval '89 days' AND now() + interval '91 days' FROM api_tokens WHERE user_id = :'u'", {
      u: String(user.id),
    }),
    [["ci", "t"]],
  );
  await screenshots(page, "tokens");

  await page.click("#copy-token");
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Copied"));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), secret);
  const reply = await me(secret);
  assert.equal(reply.status, 200);
  assert.equal((await reply.json()).user.username, "token.user");
  // The copied secret deploys a folder through the command.
  const site = mkdtempSync(path.join(os.tmpdir(), "quorvel-token-site-"));
  writeFileSync(path.join(site, "index.html"), "<h1>From CI</h1>\n");
  const whoami = runCommand(secret, ["whoami", "--json"]);
  assert.equal(whoami.status, 0, whoami.stderr);
  assert.equal(JSON.parse(whoami.stdout).user.username, "token.user");
  const deployed = runCommand(secret, ["deploy", site, "--name", "From CI", "--json"]);
  rmSync(site, { recursive: true, force: true });
  assert.equal(deployed.status, 0, deployed.stderr);
  assert.equal(JSON.parse(deployed.stdout).artifact.name, "From CI");
  assert.deepEqual(fx.svc.sql("SELECT a.name FROM artifacts a WHERE a.owner_id = :'u'", { u: String(user.id) }), [["From CI"]]);

  // A second token without expiry, newest first; the secret shows only once.
  await createToken(page, "laptop", "");
  await eventually(async () => assert.equal((await rowTexts(page, "#tokens-body")).length, 2));
  assert.match((await rowTexts(page, "#tokens-body"))[0], /^laptop \| .+ \| never \| never \| revoke$/);
  await page.reload();
  assert.equal(await page.isVisible("#new-token-box"), false);
  assert.ok(!(await page.content()).includes(secret));

  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.accept();
  });
  await page.getByRole("button", { name: "Revoke ci" }).click();
  await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Revoked"));
  assert.deepEqual(dialogs, ["Revoke ci? Scripts that use it are refused from then on."]);
  await eventually(async () => assert.deepEqual((await rowTexts(page, "#tokens-body")).map((r) => r.split(" | ")[0]), ["laptop"]));
  assert.equal((await me(secret)).status, 401);
  const refused = runCommand(secret, ["whoami"]);
  assert.equal(refused.status, 1, "a revoked token is a refused request");
  await context.close();
});

test("without the clipboard API (plain http) Copy goes through a selected field", async () => {
  const { context, page } = await openTokens("plain.http");
  // What a page on plain http sees: no navigator.clipboard at all.
  await context.addInitScript(() => Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined }));
  const artifact = await createArtifact(page, "Plain", [["index.html", "x"]]);
  await page.reload();
  assert.equal(await page.evaluate(() => navigator.clipboard), undefined);

  // The token's own field, then fields made for the moment: the artifact's link and a dashboard row's.
  const secret = await createToken(page, "plain", "");
  const copies = [
    { click: "#copy-token", want: secret },
    { open: `${fx.svc.url}/artifacts/${artifact.id}`, click: "#copy", want: `http://${artifact.id}.localhost/` },
    { open: fx.svc.url + "/", click: "[data-copy-link]", want: `http://${artifact.id}.localhost/` },
  ];
  for (const c of copies) {
    if (c.open) await page.goto(c.open);
    await page.click(c.click);
    await eventually(async () => assert.equal(await page.textContent(".toast.show"), "Copied", c.click));
    assert.equal(await readClipboard(), c.want, c.click);
    assert.equal(await page.$$eval(".offscreen", (els) => els.length), 0, "the field made for the moment is gone");
  }
  await context.close();
});

// The clipboard, as a page that has the clipboard API reads it.
async function readClipboard() {
  const { context, page } = await fx.newPage(fx.svc);
  await page.goto(fx.svc.url + "/login");
  const text = await page.evaluate(() => navigator.clipboard.readText());
  await context.close();
  return text;
}
