// Accessibility: axe-core on every page in the states that show the most,
// at both widths; names of repeated buttons; announcements; the focus ring.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { test } from "node:test";
import { createArtifact, deployArtifact } from "../lib/artifacts.mjs";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, signIn, widths } from "../lib/harness.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let admin, artifact;
const fx = fixture({
  setUp: async ({ svc }) => {
    admin = await svc.createUser("a11y.admin", "a11y password", true);
  },
});

// Critical and serious violations, one line each: rule, then the elements.
async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: axeSource });
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .filter((v) => v.impact === "critical" || v.impact === "serious")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

test("no page has a critical or serious violation, or scrolls sideways, at either width", async () => {
  const { context, page } = await fx.newPage(fx.svc);
  const code = fx.svc.sql("INSERT INTO signup_tokens(token) VALUES (repeat('c', 64)) RETURNING token")[0][0];
  // Each page in the state that shows the most of it.
  const pages = [
    { name: "login", open: "/login" },
    { name: "signup", open: "/signup?code=" + code },
    { name: "signup, used link", open: "/signup?code=" + "0".repeat(64) },
    {
      name: "dashboard with a choice and a refusal",
      open: "/",
      signedIn: true,
      prepare: async () => {
        artifact = await createArtifact(page, "Accessible", [["index.html", "<p>hi</p>"], ["css/app.css", "p {}"]]);
        // A second version, so that the artifact page lists one to restore.
        await deployArtifact(page, artifact.id, [["index.html", "<p>hi again</p>"], ["css/app.css", "p {}"]]);
        await page.reload();
        await page.setInputFiles("#create-form input[name=files]", [
          { name: "huge.bin", mimeType: "application/octet-stream", buffer: Buffer.alloc(16) },
        ]);
        await page.evaluate(() => (document.querySelector("#create-form").dataset.maxFileBytes = "8"));
        await page.click("#create-form button[type=submit]");
        await eventually(async () => assert.match(await page.textContent("#create-form ~ .error"), /limit/));
      },
    },
    {
      name: "artifact with two versions",
      open: () => "/artifacts/" + artifact.id,
      prepare: () =>
        eventually(async () => {
          assert.equal((await rowTexts(page, "#files-body")).length, 2);
          assert.equal((await rowTexts(page, "#versions-body")).length, 2);
        }),
    },
    {
      name: "admin with a new link",
      open: "/admin",
      prepare: async () => {
        await page.click("#new-link");
        await eventually(async () => assert.ok(await page.isVisible("#new-link-box")));
      },
    },
    {
      name: "tokens with a new secret",
      open: "/tokens",
      prepare: async () => {
        await page.fill("#token-name", "axe");
        await page.click("#token-form button[type=submit]");
        await eventually(async () => assert.ok(await page.isVisible("#new-token-box")));
        await eventually(async () => assert.equal((await rowTexts(page, "#tokens-body")).length, 1));
      },
    },
  ];
  const found = [];
  for (const p of pages) {
    if (p.signedIn) await signIn(context, fx.svc, admin);
    await page.goto(fx.svc.url + (typeof p.open === "function" ? p.open() : p.open));
    await p.prepare?.();
    // A toast fades after a while; it is checked while it shows as well.
    for (const width of widths) {
      await page.setViewportSize({ width, height: 800 });
      for (const v of await seriousViolations(page)) found.push(`${p.name} at ${width}: ${v}`);
      const wide = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (wide > 0) found.push(`${p.name} at ${width}: ${wide} px wider than the window`);
    }
  }
  assert.deepEqual(found, []);
  await context.close();
});

test("repeated buttons and links name their item; toasts reach a live region; focus shows", async () => {
  const { context, page } = await fx.newPage(fx.svc);
  await signIn(context, fx.svc, admin);
  await page.goto(`${fx.svc.url}/artifacts/${artifact.id}`);
  await eventually(async () => {
    assert.equal((await rowTexts(page, "#files-body")).length, 2);
    assert.equal((await rowTexts(page, "#versions-body")).length, 2);
  });
  for (const [role, name] of [
    ["button", "Delete index.html"],
    ["button", "Delete css/app.css"],
    ["link", "Open css/app.css"],
    ["button", "Restore version 1"],
    ["button", "Copy the host of version 1"],
    ["button", "Copy the host of version 2"],
  ])
    assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, name);
  await page.goto(fx.svc.url + "/");
  assert.equal(await page.getByRole("link", { name: "Manage Accessible", exact: true }).count(), 1);
  assert.equal(await page.getByRole("button", { name: "Copy the public URL of Accessible", exact: true }).count(), 1);
  for (const label of ["Name", "Files"]) assert.equal(await page.getByLabel(label, { exact: true }).count(), 1, label);

  // What a toast says goes into a live region that was there before it.
  const live = page.locator("[aria-live]:not(.selection):not(.error)");
  assert.equal(await live.count(), 1);
  assert.equal(await live.textContent(), "");
  await page.evaluate(() => toast("Saved"));
  await eventually(async () => assert.equal(await live.textContent(), "Saved"));

  // Keyboard focus on a button draws the ring.
  await page.focus("#create-form button[type=submit]");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  const ring = await page.$eval("#create-form button[type=submit]", (b) => {
    const s = getComputedStyle(b);
    return { focused: document.activeElement === b, style: s.outlineStyle, width: s.outlineWidth };
  });
  assert.deepEqual(ring, { focused: true, style: "solid", width: "2px" });
  await context.close();
});
