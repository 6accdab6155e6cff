// Folders on disk for the pages to upload, and the ways a user hands them
// over: a real drop (through the DevTools protocol, so that the page gets
// genuine directory entries) and a slow network.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

// A 2x2 PNG, so that a page can tell a loaded image by its natural width.
export const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==",
  "base64",
);

// Writes `tree` ({ "css/app.css": text or Buffer, ... }) under a new folder
// named `name` in a fresh temporary folder; returns the named folder's path.
export function makeFolder(name, tree) {
  const root = path.join(mkdtempSync(path.join(os.tmpdir(), "quorvel-folder-")), name);
  for (const [rel, content] of Object.entries(tree)) {
    const file = path.join(root, rel);
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, content);
  }
  return root;
}

export function removeFolder(folder) {
  rmSync(path.dirname(folder), { recursive: true, force: true });
}

// Drops files and folders (absolute paths) on the element, as the desktop
// would: Chromium builds the drag data itself, folders included.
export async function dropPaths(page, selector, paths) {
  const box = await page.locator(selector).boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const at = { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  const data = { items: [], files: paths, dragOperationsMask: 1 };
  for (const type of ["dragEnter", "dragOver", "drop"]) await cdp.send("Input.dispatchDragEvent", { type, ...at, data });
  await cdp.detach();
}

// Uploads from the page leave at `bytesPerSecond` until the session is
// detached. Chromium lets an upload that is under way go at full speed as
// soon as the conditions change or the session goes, so an upload that must
// not reach the service whole is held back by a gate (upload_gate.mjs) as
// well: this only makes the page's progress slow.
export async function throttleUploads(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.emulateNetworkConditions", {
    offline: false,
    latency: 0,
    downloadThroughput: -1,
    uploadThroughput: bytesPerSecond,
  });
  return cdp;
}

// Every file under `dir` (relative paths); [] when it does not exist.
export function filesUnder(dir) {
  const out = [];
  const walk = (d, rel) => {
    let names;
    try {
      names = readdirSync(d);
    } catch {
      return;
    }
    for (const n of names) {
      const full = path.join(d, n);
      if (statSync(full).isDirectory()) walk(full, rel + n + "/");
      else out.push(rel + n);
    }
  };
  walk(dir, "");
  return out.sort();
}
