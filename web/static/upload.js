// Uploads from the dashboard and the artifact page: files picked in a form's
// file field, a folder picked with its Folder button, or files and folders
// dropped on its drop zone; checked against the limits before anything is
// sent, then sent with a progress bar and a Cancel button.
"use strict";

const kMaxStoredPathBytes = 512;

// The path the server stores for a client's path: backslashes separate too,
// empty and "." elements vanish, ".." takes away the element before it.
// "" when nothing is left (the server skips such a file).
function storedPath(p) {
  const out = [];
  for (const part of p.replace(/\\/g, "/").split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return out.join("/");
}

// A path under the chosen or dropped folder ("site/css/app.css" from a file
// field, "/site/css/app.css" from a drop) without that folder: "css/app.css".
// A file dropped on its own keeps its name.
function pathInFolder(relative) {
  const parts = relative.split("/").filter((p) => p !== "");
  return (parts.length > 1 ? parts.slice(1) : parts).join("/");
}

// Every entry of a dropped folder. A reader hands them out in batches (at
// most 100 each in Chromium) and ends with an empty one.
function readAllEntries(reader) {
  return new Promise((resolve, reject) => {
    const all = [];
    const next = () =>
      reader.readEntries((batch) => {
        if (batch.length === 0) {
          resolve(all);
          return;
        }
        all.push(...batch);
        next();
      }, reject);
    next();
  });
}

// The files under dropped entries (FileSystemEntry objects, or anything with
// their isFile, isDirectory, fullPath, file() and createReader()), as
// { file, path } with the path inside the dropped folder.
async function walkEntries(entries) {
  const out = [];
  async function visit(entry) {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      out.push({ file, path: pathInFolder(entry.fullPath) });
    } else if (entry.isDirectory) {
      for (const child of await readAllEntries(entry.createReader())) await visit(child);
    }
  }
  for (const entry of entries) await visit(entry);
  return out;
}

// One file of an upload: `part` is its multipart field name and `path` the
// stored path the server will make of it. Files picked in the file field go
// in the field "files", where the server takes their own names, as a plain
// form would send them; files from a folder go under their paths.
function pickedFile(file) {
  return { file, part: "files", path: storedPath(file.name.split(/[\\/]/).pop()) };
}
function folderFile(file, path) {
  return { file, part: path, path: storedPath(path) };
}

// Two sizes to compare in a sentence: in bytes when their short forms would
// read the same ("2.0 KB" against "2.0 KB").
function twoSizes(a, b) {
  const [x, y] = [fmtBytes(a), fmtBytes(b)];
  return x === y ? [a + " B", b + " B"] : [x, y];
}

// Why an upload of `chosen` cannot succeed, said plainly, or "" when it may
// be sent. `limits`: maxFileBytes (the largest file), remainingBytes (left
// of the quota; undefined when unknown) and creditBytes (what the upload
// frees: the files it replaces).
function uploadProblem(chosen, limits) {
  const nothing = " Nothing was uploaded.";
  const seen = new Map();
  for (const c of chosen) {
    if (c.path === "") return `${c.file.name} has no name the server can store.${nothing}`;
    if (new TextEncoder().encode(c.path).length > kMaxStoredPathBytes)
      return `The path ${c.path} is longer than ${kMaxStoredPathBytes} bytes.${nothing}`;
    if (seen.has(c.path)) return `Two files would both be stored as ${c.path}.${nothing}`;
    seen.set(c.path, c);
  }
  let total = 0;
  for (const c of chosen) {
    if (limits.maxFileBytes > 0 && c.file.size > limits.maxFileBytes) {
      const [size, limit] = twoSizes(c.file.size, limits.maxFileBytes);
      return `${c.path} is ${size}; the limit is ${limit}.${nothing}`;
    }
    total += c.file.size;
  }
  const growth = total - (limits.creditBytes || 0);
  if (typeof limits.remainingBytes === "number" && growth > limits.remainingBytes) {
    const [need, left] = twoSizes(growth, Math.max(limits.remainingBytes, 0));
    return `These files need ${need} more storage; ${left} is left.${nothing}`;
  }
  return "";
}

// "1.2 MB of 4.0 MB · 30% · 512.0 KB/s"
function progressText(loaded, total, seconds) {
  const pct = total > 0 ? Math.floor((loaded * 100) / total) : 0;
  const rate = seconds > 0 ? loaded / seconds : 0;
  return `${fmtBytes(loaded)} of ${fmtBytes(total)} · ${pct}% · ${fmtBytes(rate)}/s`;
}

class UploadCancelled extends Error {
  constructor() {
    super("Upload cancelled");
  }
}

// POSTs `body` with XMLHttpRequest, whose upload reports its progress
// (fetch does not). The reply is read as `api` reads it: a 401 goes to the
// sign-in page, another failure rejects with the server's "error" text or
// the status text. Returns { done, cancel }.
function sendWithProgress(url, body, onProgress) {
  const xhr = new XMLHttpRequest();
  const done = new Promise((resolve, reject) => {
    xhr.upload.addEventListener("progress", (e) => onProgress(e.loaded, e.lengthComputable ? e.total : 0));
    xhr.addEventListener("load", () => {
      if (xhr.status === 401) {
        // Signed out: off to the sign-in page without asking to stay.
        window.removeEventListener("beforeunload", warnBeforeLeaving);
        window.location.href = "/login";
        reject(new Error("unauthorized"));
        return;
      }
      let reply = xhr.responseText;
      if ((xhr.getResponseHeader("content-type") || "").includes("application/json")) {
        try {
          reply = JSON.parse(reply);
        } catch (err) {
          // Left as text.
        }
      }
      if (xhr.status < 200 || xhr.status > 299) {
        reject(new Error(reply && typeof reply === "object" && reply.error ? reply.error : xhr.statusText));
        return;
      }
      resolve(reply);
    });
    xhr.addEventListener("error", () => reject(new Error("Network error")));
    xhr.addEventListener("abort", () => reject(new UploadCancelled()));
  });
  xhr.open("POST", url);
  xhr.send(body);
  return { done, cancel: () => xhr.abort() };
}

// One upload at a time per page: while it runs every wired form is locked
// and leaving the page asks first.
const uploadForms = [];
let uploadRunning = null;

function warnBeforeLeaving(e) {
  e.preventDefault();
  e.returnValue = "";
}

function lockUploadForms(locked) {
  for (const f of uploadForms) {
    for (const el of f.elements) el.disabled = locked;
    f.closest("[data-drop-zone]")?.setAttribute("aria-busy", locked ? "true" : "false");
  }
  if (locked) window.addEventListener("beforeunload", warnBeforeLeaving);
  else window.removeEventListener("beforeunload", warnBeforeLeaving);
}

const isFileDrag = (e) => Array.from(e.dataTransfer?.types || []).includes("Files");

// Files dropped beside every drop zone would open in the tab instead.
let dropGuard = false;
function guardPageAgainstDrops() {
  if (dropGuard) return;
  dropGuard = true;
  window.addEventListener("dragover", (e) => {
    if (e.defaultPrevented || !isFileDrag(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = "none";
  });
  window.addEventListener("drop", (e) => {
    if (isFileDrag(e)) e.preventDefault();
  });
}

// The progress panel under a form: bar, figures and Cancel.
function progressPanel(zone, label) {
  const panel = document.createElement("div");
  panel.className = "progress";
  panel.hidden = true;
  const bar = document.createElement("progress");
  bar.max = 100;
  bar.value = 0;
  bar.setAttribute("aria-label", label);
  const text = document.createElement("span");
  text.className = "progress-text small mono";
  const cancel = document.createElement("button");
  cancel.type = "button";
  cancel.className = "btn small";
  cancel.textContent = "Cancel";
  cancel.setAttribute("aria-label", "Cancel the upload");
  panel.append(bar, text, cancel);
  zone.appendChild(panel);
  return { panel, bar, text, cancel };
}

// Wires an upload form. Inside its drop zone ([data-drop-zone] around the
// form) it finds the file field "files", the Folder button [data-folder]
// with its folder field input[webkitdirectory], the paragraph .selection that
// describes the choice and the paragraph .error for refusals. The form's
// data-max-file-bytes is the per-file limit.
//   options.url()           where the multipart body goes
//   options.fields(body)    adds text fields ahead of the files
//   options.credit(chosen)  bytes of stored files that the upload replaces
//   options.empty()         nothing is chosen
//   options.done(reply)     the server took it
//   options.cancelled()     Cancel stopped it
//   options.failed(err)     the server refused it
//   options.progressLabel   the name of its progress bar
function wireUpload(form, options) {
  uploadForms.push(form);
  guardPageAgainstDrops();
  const zone = form.closest("[data-drop-zone]") || form;
  const fileField = form.elements.files;
  const folderField = form.querySelector("input[webkitdirectory]");
  const folderButton = form.querySelector("[data-folder]");
  const summary = zone.querySelector(".selection");
  const error = zone.querySelector(".error");
  const progress = progressPanel(zone, options.progressLabel || "Upload progress");
  let chosen = [];

  const setError = (message) => {
    if (error) error.textContent = message;
  };

  function describe(origin) {
    if (!summary) return;
    if (chosen.length === 0) {
      summary.textContent = "";
      return;
    }
    const bytes = chosen.reduce((n, c) => n + c.file.size, 0);
    const names = chosen.slice(0, 4).map((c) => c.path || c.file.name);
    const more = chosen.length > 4 ? `, and ${chosen.length - 4} more` : "";
    const count = chosen.length === 1 ? "1 file" : `${chosen.length} files`;
    summary.textContent = `${count}, ${fmtBytes(bytes)}, ${origin}: ${names.join(", ")}${more}`;
  }

  // A choice from the Folder button or a drop replaces what the file field
  // holds; the field then shows the same files, so that it counts as filled.
  function choose(files, origin) {
    setError("");
    chosen = files;
    try {
      const dt = new DataTransfer();
      for (const c of files) dt.items.add(c.file);
      fileField.files = dt.files;
    } catch (err) {
      // Older browsers: the summary alone shows the choice.
    }
    fileField.required = files.length === 0;
    describe(origin);
  }

  fileField.addEventListener("change", () => {
    setError("");
    chosen = Array.from(fileField.files, pickedFile);
    fileField.required = true;
    describe("chosen");
  });

  if (folderButton && folderField) {
    folderButton.addEventListener("click", () => folderField.click());
    folderField.addEventListener("change", () => {
      const files = Array.from(folderField.files);
      const top = files.length ? files[0].webkitRelativePath.split("/")[0] : "";
      folderField.value = "";
      if (files.length === 0) {
        choose([], "");
        setError("The chosen folder holds no files.");
        return;
      }
      choose(
        files.map((f) => folderFile(f, pathInFolder(f.webkitRelativePath || f.name))),
        `from the folder ${top}`,
      );
    });
  }

  form.addEventListener("reset", () => {
    chosen = [];
    fileField.required = true;
    describe("");
  });

  zone.addEventListener("dragenter", (e) => {
    if (!isFileDrag(e) || uploadRunning) return;
    e.preventDefault();
    zone.classList.add("over");
  });
  zone.addEventListener("dragover", (e) => {
    if (!isFileDrag(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = uploadRunning ? "none" : "copy";
  });
  zone.addEventListener("dragleave", (e) => {
    if (!zone.contains(e.relatedTarget)) zone.classList.remove("over");
  });
  zone.addEventListener("drop", async (e) => {
    e.preventDefault();
    zone.classList.remove("over");
    if (uploadRunning) return;
    // The items can be read only while the event runs: entries first, walked after.
    const entries = [];
    for (const item of Array.from(e.dataTransfer.items || [])) {
      const entry = item.kind === "file" && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) entries.push(entry);
    }
    const plain = entries.length ? [] : Array.from(e.dataTransfer.files || []);
    try {
      const files = entries.length
        ? (await walkEntries(entries)).map((w) => folderFile(w.file, w.path))
        : plain.map((f) => folderFile(f, f.name));
      if (files.length === 0) {
        setError("Nothing to upload: the dropped folders hold no files.");
        return;
      }
      choose(files, "dropped");
    } catch (err) {
      setError("The dropped files could not be read: " + err.message);
    }
  });

  progress.cancel.addEventListener("click", () => uploadRunning?.cancel());

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (uploadRunning) return;
    setError("");
    const files = chosen.length ? chosen : Array.from(fileField.files, pickedFile);
    if (files.length === 0) {
      options.empty?.();
      return;
    }
    let remainingBytes;
    try {
      remainingBytes = (await api("/api/quota")).remaining_bytes;
    } catch (err) {
      // Signed out: api is on its way to the sign-in page. Otherwise the
      // server's own check still stands.
      if (err.message === "unauthorized") return;
    }
    const problem = uploadProblem(files, {
      maxFileBytes: Number(form.dataset.maxFileBytes) || 0,
      remainingBytes,
      creditBytes: options.credit ? options.credit(files) : 0,
    });
    if (problem) {
      setError(problem);
      return;
    }

    const body = new FormData();
    options.fields?.(body);
    for (const c of files) body.append(c.part, c.file, c.file.name);
    const total = files.reduce((n, c) => n + c.file.size, 0);
    const started = performance.now();
    const show = (loaded, sent) => {
      const all = sent || total;
      progress.bar.value = all > 0 ? Math.min(100, (loaded * 100) / all) : 0;
      progress.text.textContent =
        all > 0 && loaded >= all
          ? "Sent; the server is storing the files…"
          : progressText(loaded, all, (performance.now() - started) / 1000);
    };
    show(0, total);
    progress.panel.hidden = false;
    uploadRunning = sendWithProgress(options.url(), body, show);
    lockUploadForms(true);
    progress.cancel.disabled = false;
    progress.cancel.focus();
    let outcome;
    try {
      outcome = { reply: await uploadRunning.done };
    } catch (err) {
      outcome = { err };
    }
    uploadRunning = null;
    lockUploadForms(false);
    progress.panel.hidden = true;
    if (outcome.err instanceof UploadCancelled) {
      options.cancelled?.();
    } else if (outcome.err) {
      options.failed?.(outcome.err);
    } else {
      chosen = [];
      options.done?.(outcome.reply);
    }
  });
}
