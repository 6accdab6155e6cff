// Browser-test harness: the real service on a fresh database of the test
// cluster, headless Chromium through playwright-core, and small helpers.
//
//   const svc = await startService();          // BASE_DOMAIN=localhost, free PORT, own DATA_DIR
//   svc.url                                    // "http://localhost:PORT"
//   svc.dataDir                                // its DATA_DIR
//   startService({ baseDomain: "quorvel.test" }) // another base domain: the browser must resolve it,
//   launchBrowser({ domains: ["quorvel.test"] }) // so it maps the domain and its subdomains to 127.0.0.1
//   svc.sql("SELECT ... :'name'", { name })    // rows of text fields, through psql
//   svc.bannerURL()                            // first-administrator signup URL from the log
//   await svc.createUser("alice", "pw", false) // { id, username, password }
//   await signIn(context, svc, user)           // session row + cookie in the browser context
//   await svc.stop()                           // SIGTERM, drop the database, remove DATA_DIR
//   const browser = await launchBrowser();
//   await screenshots(page, "dashboard")       // screenshots/dashboard-1280.png and -390.png
//
// Environment: QUORVEL_TEST_DATABASE_URL (required), QUORVEL_BINARY (default
// build/quorvel), QUORVEL_CHROMIUM (default: chromium on PATH).
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { accessSync, constants, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { recordApiTraffic } from "./api_traffic.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../../..");
export const screenshotDir = path.resolve(here, "../screenshots");
export const widths = [1280, 390];

export function randomHex(bytes) {
  return randomBytes(bytes).toString("hex");
}

function clusterURL() {
  const url = process.env.QUORVEL_TEST_DATABASE_URL;
  if (!url) throw new Error("QUORVEL_TEST_DATABASE_URL is not set");
  return url;
}

function withDatabase(url, name) {
  const u = new URL(url);
  u.pathname = "/" + name;
  return u.toString();
}

// Runs SQL through psql; :'name' in the text is the variable `name`, quoted
// as a literal by psql. Returns the rows as arrays of text fields.
export function psql(url, query, vars = {}) {
  const args = ["-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-d", url];
  for (const [k, v] of Object.entries(vars)) args.push("-v", `${k}=${v}`);
  args.push("-f", "-");
  const out = execFileSync("psql", args, { input: query, encoding: "utf8", stdio: ["pipe", "pipe", "pipe"] });
  return out
    .split("\n")
    .filter((line) => line !== "")
    .map((line) => line.split("\t"));
}

// The port in the file the service writes (whole, by rename) once it listens.
function readPortFile(file) {
  try {
    const port = Number.parseInt(readFileSync(file, "utf8"), 10);
    return port > 0 && port <= 65535 ? port : null;
  } catch {
    return null;
  }
}

export async function startService({ env = {}, baseDomain = "localhost" } = {}) {
  const cluster = clusterURL();
  const name = "quorvel_browser_" + randomHex(6);
  psql(withDatabase(cluster, "postgres"), `CREATE DATABASE ${name}`);
  const databaseURL = withDatabase(cluster, name);
  const dataDir = mkdtempSync(path.join(os.tmpdir(), "quorvel-browser-"));
  // The system picks the port (PORT=0); the service says which in PORT_FILE.
  const portFile = dataDir + ".port";
  const binary = process.env.QUORVEL_BINARY || path.join(root, "build", "quorvel");

  const lines = [];
  const child = spawn(binary, [], {
    env: {
      PATH: process.env.PATH,
      TZ: process.env.TZ || "UTC",
      BASE_DOMAIN: baseDomain,
      PORT: "0",
      PORT_FILE: portFile,
      DATABASE_URL: databaseURL,
      DATA_DIR: dataDir,
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let exited = null;
  const exit = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      exited = { code, signal };
      resolve(exited);
    }),
  );
  let pending = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix.
      lines.push(pending.slice(0, nl).replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ""));
      pending = pending.slice(nl + 1);
    }
  });

  const deadline = Date.now() + 60000;
  let port = null;
  while (!lines.some((l) => l.startsWith("listening on")) || !(port = readPortFile(portFile))) {
    if (exited) throw new Error(`service exited (${JSON.stringify(exited)}):\n${lines.join("\n")}`);
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      throw new Error("service did not start:\n" + lines.join("\n"));
    }
    await new Promise((r) => setTimeout(r, 50));
  }

  const svc = {
    url: `http://${baseDomain}:${port}`,
    baseDomain,
    port,
    databaseURL,
    dataDir,
    log: () => lines.join("\n"),
    sql: (query, vars) => psql(databaseURL, query, vars),
    bannerURL() {
      const line = lines.find((l) => /^ {3}\S+\/signup\?code=[0-9a-f]{64}$/.test(l));
      return line ? line.trim() : null;
    },
    async createUser(username, password, admin = false) {
      svc.sql("CREATE EXTENSION IF NOT EXISTS pgcrypto");
      const [[id]] = svc.sql(
        "INSERT INTO users(username, password_hash, is_admin) VALUES (:'u', crypt(:'p', gen_salt('bf', 4)), :'a') RETURNING id",
        { u: username, p: password, a: admin ? "true" : "false" },
      );
      return { id: Number(id), username, password, admin };
    },
    async stop() {
      if (!exited) {
        child.kill("SIGTERM");
        const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
        await exit;
        clearTimeout(timer);
      }
      psql(withDatabase(cluster, "postgres"), `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
      rmSync(dataDir, { recursive: true, force: true });
      rmSync(portFile, { force: true });
    },
  };
  return svc;
}

// A session for the user, handed to the browser as its cookie.
export async function signIn(context, svc, user) {
  const token = randomHex(32);
  svc.sql("INSERT INTO sessions(token, user_id, expires_at) VALUES (:'t', :'id', now() + interval '1 day')", {
    t: token,
    id: String(user.id),
  });
  await context.addCookies([{ name: "quorvel_session", value: token, url: svc.url, httpOnly: true, sameSite: "Lax" }]);
  return token;
}

// A new user (password "password <username>") signed in on a fresh page
// that shows the dashboard.
export async function signedInPage(browser, svc, username) {
  const user = await svc.createUser(username, "password " + username);
  const { context, page } = await newPage(browser, svc);
  await signIn(context, svc, user);
  await page.goto(svc.url + "/");
  return { user, context, page };
}

function findChromium() {
  if (process.env.QUORVEL_CHROMIUM) return process.env.QUORVEL_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error("chromium not found: install Debian's chromium or set QUORVEL_CHROMIUM");
}

// `domains`: names that resolve to loopback, with all their subdomains.
// Chromium does that for "localhost" by itself, but a browser does not let
// pages set cookies for the whole of "localhost" as it does for a
// registrable domain.
export async function launchBrowser({ domains = [] } = {}) {
  // Chromium's sandbox refuses to run as root; elsewhere it stays on.
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  if (domains.length > 0) {
    args.push("--host-resolver-rules=" + domains.map((d) => `MAP ${d} 127.0.0.1, MAP *.${d} 127.0.0.1`).join(", "));
  }
  return chromium.launch({ executablePath: findChromium(), args });
}

// A fresh context and page; the clipboard may be read and written (where
// the browser allows it: in a secure context such as localhost).
export async function newPage(browser, svc, { width = 1280 } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 800 } });
  recordApiTraffic(context, svc);
  if (svc.baseDomain === "localhost") {
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: svc.url });
  }
  context.setDefaultTimeout(10000);
  const page = await context.newPage();
  return { context, page };
}

// Whole-page screenshots at the desktop and the phone width.
export async function screenshots(page, name) {
  mkdirSync(screenshotDir, { recursive: true });
  const original = page.viewportSize();
  // The pointer rests where nothing reacts to it.
  await page.mouse.move(0, 0);
  for (const width of widths) {
    await page.setViewportSize({ width, height: width > 600 ? 800 : 844 });
    // A toast is fixed to the window, so a whole-page picture would show it mid-page.
    await page.screenshot({
      path: path.join(screenshotDir, `${name}-${width}.png`),
      fullPage: true,
      style: ".toast { display: none; }",
    });
  }
  await page.setViewportSize(original);
}

// Retries `check` until it stops throwing or the time is up.
export async function eventually(check, timeout = 5000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// The text of every row of a table body, cells joined by " | ".
export async function rowTexts(page, selector) {
  return page.$$eval(`${selector} tr`, (rows) =>
    rows.map((r) => Array.from(r.cells, (c) => c.textContent.trim()).join(" | ")),
  );
}
