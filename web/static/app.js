// Shared by every page: API calls, byte sizes, the toast, copying, logging out.
"use strict";

// Sends a request to the service's API with the session cookie and returns the
// reply body (parsed JSON, or text). A 401 sends the browser to the sign-in
// page; any other failure throws with the server's "error" text, or with the
// status text when the reply carries none.
async function api(path, options) {
  const res = await fetch(path, Object.assign({ credentials: "same-origin" }, options || {}));
  if (res.status === 401) {
    window.location.href = "/login";
    throw new Error("unauthorized");
  }
  const type = res.headers.get("content-type") || "";
  const body = type.includes("application/json") ? await res.json() : await res.text();
  if (!res.ok) {
    const message = body && typeof body === "object" && body.error ? body.error : res.statusText;
    throw new Error(message);
  }
  return body;
}

// 1023 -> "1023 B", 1536 -> "1.5 KB"; "" for a missing value.
function fmtBytes(n) {
  if (n === undefined || n === null) return "";
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Number(n);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return (unit === 0 ? value.toFixed(0) : value.toFixed(1)) + " " + units[unit];
}

let toastElement = null;
let toastTimer = null;
let announcer = null;
let announceTimer = null;

// Screen readers read out text written into a live region only when the
// region was in the page before the text changed: this one is made at load.
function announce(message) {
  if (!announcer) {
    announcer = document.createElement("div");
    announcer.className = "sr-only";
    announcer.setAttribute("aria-live", "polite");
    document.body.appendChild(announcer);
  }
  // Emptied first, so that the same text twice is read out twice.
  announcer.textContent = "";
  clearTimeout(announceTimer);
  announceTimer = setTimeout(() => {
    announcer.textContent = message;
  }, 50);
}

// Shows a short message at the bottom of the page for 3.2 seconds; a later
// call replaces the text and starts the time again.
function toast(message, isError) {
  if (!toastElement) {
    toastElement = document.createElement("div");
    toastElement.className = "toast";
    // The live region speaks for it.
    toastElement.setAttribute("aria-hidden", "true");
    document.body.appendChild(toastElement);
  }
  announce(message);
  toastElement.textContent = message;
  toastElement.classList.toggle("err", Boolean(isError));
  toastElement.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => toastElement.classList.remove("show"), 3200);
}

// Puts text on the clipboard; resolves true when it got there. The clipboard
// API exists only on https and localhost: elsewhere the text is selected in
// `field` (a text field that shows it) or in a field made for the moment,
// and the copy command copies the selection. When even that fails, `field`
// stays selected for the user's own Ctrl+C.
async function copyText(text, field) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (err) {
      // Refused: the selection may still work.
    }
  }
  const own = !field;
  const focused = document.activeElement;
  if (own) {
    field = document.createElement("textarea");
    field.value = text;
    field.setAttribute("readonly", "");
    field.className = "offscreen";
    document.body.appendChild(field);
  }
  field.focus();
  field.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch (err) {
    copied = false;
  }
  if (own) {
    field.remove();
    if (focused && focused.focus) focused.focus();
  }
  return copied;
}

async function logout() {
  try {
    await api("/api/logout", { method: "POST" });
  } catch (err) {
    // Leaving for the sign-in page is all that is left to do.
  }
  window.location.href = "/login";
}

document.addEventListener("DOMContentLoaded", () => {
  announce("");
  for (const el of document.querySelectorAll("[data-logout]")) {
    el.addEventListener("click", () => logout());
  }
});
