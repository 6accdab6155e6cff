// The command lines that the dashboard and the artifact page show, run in
// bash exactly as a user would paste them.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { fixture } from "../lib/fixture.mjs";
import { eventually, rowTexts, signIn } from "../lib/harness.mjs";

const fx = fixture();
let shellDir;
before(() => {
  shellDir = mkdtempSync(path.join(os.tmpdir(), "quorvel-shell-"));
  writeFileSync(path.join(shellDir, "index.html"), "<h1>From the shell</h1>\n");
  writeFileSync(path.join(shellDir, "app.css"), "h1 { color: teal; }\n");
});
after(() => {
  if (shellDir) rmSync(shellDir, { recursive: true, force: true });
});

// Runs one pasted line; the password, when it asks, comes on standard input.
function paste(line, { input = "", env = {} } = {}) {
  return execFileSync("bash", ["-c", line], {
    cwd: shellDir,
    input,
    encoding: "utf8",
    env: { PATH: process.env.PATH, ...env },
    stdio: ["pipe", "pipe", "pipe"],
  });
}

const shownCommands = (page) => page.$$eval(".help code", (els) => els.filter((el) => el.offsetParent !== null).map((el) => el.textContent));

test("every command line of the help works pasted into bash as it is", async () => {
  // A password that JSON and the shell both have to take care of.
  const user = await fx.svc.createUser("shell.user", 'quote " and \\ backslash $HOME');
  const { context, page } = await fx.newPage(fx.svc);
  await signIn(context, fx.svc, user);
  await page.goto(fx.svc.url + "/");
  const token = await page.evaluate(async () => (await api("/api/tokens", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })).secret);
  const env = { QUORVEL_TOKEN: token };

  const [login, multipart, raw, bearer, ...rest] = await shownCommands(page);
  assert.deepEqual(rest, []);
  for (const line of [login, multipart, raw, bearer]) assert.ok(line.includes(fx.svc.url + "/api/"), line);

  paste(login, { input: user.password + "\n" });
  assert.match(readFileSync(path.join(shellDir, "c.txt"), "utf8"), /\tquorvel_session\t[0-9a-f]+/);
  for (const line of [multipart, raw, bearer]) {
    const reply = JSON.parse(paste(line, { env }));
    assert.equal(reply.artifact.file_count, 1, line);
  }
  const owned = () => fx.svc.sql(
    "SELECT f.path FROM files f JOIN artifacts a ON a.id = f.artifact_id WHERE a.owner_id = :'o' ORDER BY a.created_at",
    { o: String(user.id) },
  );
  assert.deepEqual(owned(), [["index.html"], ["index.html"], ["index.html"]]);

  // The artifact page's lines add files to that artifact.
  const [[id]] = fx.svc.sql("SELECT id FROM artifacts WHERE owner_id = :'o' ORDER BY created_at LIMIT 1", { o: String(user.id) });
  await page.goto(`${fx.svc.url}/artifacts/${id}`);
  await eventually(async () => assert.ok(!(await rowTexts(page, "#files-body")).includes("Loading…")));
  const lines = await shownCommands(page);
  assert.equal(lines[0], login);
  assert.ok(lines.length >= 3, lines.join("\n"));
  for (const [i, line] of lines.slice(1).entries()) {
    assert.ok(line.includes(`${fx.svc.url}/api/artifacts/${id}/`), line);
    // A size of its own for each line, to tell which one stored it.
    const css = "h1 { color: teal; }\n".repeat(i + 2);
    writeFileSync(path.join(shellDir, "app.css"), css);
    assert.equal(JSON.parse(paste(line, { env })).artifact.id, id, line);
    assert.deepEqual(fx.svc.sql("SELECT path, size FROM files WHERE artifact_id = :'id' ORDER BY path", { id }), [
      ["css/app.css", String(css.length)],
      ["index.html", "24"],
    ], line);
  }
  await context.close();
});
