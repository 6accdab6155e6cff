// The artifact page's Domains section: adding a name, the TXT record to
// create with its Copy buttons, Verify while the record is missing, an
// invalid name, removing; and, without verification, a name that is active
// at once and links to the artifact there.
import assert from "node:assert/strict";
import { test } from "node:test";
import { createArtifact } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, screenshots } from "../lib/harness.mjs";

// Checks go to a loopback port where nothing answers: nothing leaves the machine.
const fx = fixture({
  services: {
    svc: { env: { DNS_SERVERS: "127.0.0.1:9" } },
    open: { env: { DOMAIN_VERIFICATION: "none" } },
  },
});

async function openArtifact(service, page, id) {
  await page.goto(`${service.url}/artifacts/${id}`);
  await eventually(async () => assert.ok(!(await rowTexts(page, "#domains-body")).includes("Loading…")));
}

test("Domains: add a name, copy its TXT record, verify while it is missing, remove it", async () => {
  const { page } = await fx.signedIn(fx.svc, "domain-owner");
  await page.goto(fx.svc.url + "/");
  const a = await createArtifact(page, "docs", [["index.html", "<h1>docs</h1>"]]);
  await openArtifact(fx.svc, page, a.id);
  assert.deepEqual(await rowTexts(page, "#domains-body"), ["No domains yet."]);

  await page.fill("#domain-name", "localhost");
  await page.click("#domain-form button[type=submit]");
  await eventually(async () =>
    assert.equal(await page.textContent(".toast.show"), "invalid domain: at least two labels are needed (e.g. docs.example.org)"),
  );

  await page.fill("#domain-name", "Docs.Example.Test");
  await page.click("#domain-form button[type=submit]");
  // The list holds one row before the answer too ("No domains yet."): wait for the name.
  await eventually(async () => assert.match((await rowTexts(page, "#domains-body")).join("\n"), /^docs\.example\.test \|/));
  assert.equal(await page.inputValue("#domain-name"), "");
  const [value] = fx.svc.sql("SELECT verification_value FROM artifact_domains WHERE name = 'docs.example.test'")[0];
  const [row] = await rowTexts(page, "#domains-body");
  assert.match(row, /^docs\.example\.test \| pending \| .* \| Verify Remove$/);
  // The record, a line each for its name and its value.
  assert.deepEqual(await page.$$eval("#domains-body td[data-label='TXT record'] > div", (lines) => lines.map((l) => l.textContent)), [
    "Name _quorvel.docs.example.test Copy",
    `Value ${value} Copy`,
  ]);
  await page.click(`button[aria-label="Copy the record value of docs.example.test"]`);
  await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), value));
  await screenshots(page, "artifact-domains");

  await page.click(`button[aria-label="Verify docs.example.test"]`);
  await eventually(async () => assert.match(await page.textContent(".toast.show"), /^Still pending: DNS lookup of _quorvel\.docs\.example\.test failed: /));
  await eventually(async () => assert.match((await rowTexts(page, "#domains-body"))[0], /pending\s*DNS lookup of _quorvel/));

  page.once("dialog", (d) => d.accept());
  await page.click(`button[aria-label="Remove docs.example.test"]`);
  await eventually(async () => assert.deepEqual(await rowTexts(page, "#domains-body"), ["No domains yet."]));
  assert.deepEqual(fx.svc.sql("SELECT count(*) FROM artifact_domains"), [["0"]]);
});

test("Domains without verification: active at once, with a link and no record to create", async () => {
  const { page } = await fx.signedIn(fx.open, "trusted-owner");
  await page.goto(fx.open.url + "/");
  const a = await createArtifact(page, "site", [["index.html", "<h1>site</h1>"]]);
  await openArtifact(fx.open, page, a.id);
  await page.fill("#domain-name", "site.example.test");
  await page.click("#domain-form button[type=submit]");
  await eventually(async () => assert.match((await rowTexts(page, "#domains-body"))[0] ?? "", /^site\.example\.test \| active \| verified /));
  assert.equal(await page.getAttribute("#domains-body a", "href"), "http://site.example.test/");
  assert.equal(await page.$(`button[aria-label="Verify site.example.test"]`), null);
});
