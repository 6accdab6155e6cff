// The artifact page's share links: list, create (the URL is shown once, with
// Copy), revoke. Uses api, toast and copyText from app.js.
(() => {
  const main = document.querySelector("main[data-id]");
  if (!main) return;
  const base = "/api/artifacts/" + encodeURIComponent(main.dataset.id) + "/share-links";
  const list = document.getElementById("share-list");
  const form = document.getElementById("share-form");
  const fresh = document.getElementById("share-new");
  const url = document.getElementById("share-url");

  function when(iso) {
    return new Date(iso).toLocaleString();
  }

  function show(links) {
    list.replaceChildren();
    if (links.length === 0) {
      const li = document.createElement("li");
      li.className = "help";
      li.textContent = "No share links.";
      list.append(li);
    }
    for (const l of links) {
      const li = document.createElement("li");
      const text = document.createElement("span");
      text.textContent = "Link " + l.id + ", made " + when(l.created_at) + ", expires " + when(l.expires_at);
      const revoke = document.createElement("button");
      revoke.type = "button";
      revoke.className = "btn danger";
      revoke.textContent = "Revoke";
      revoke.addEventListener("click", async () => {
        try {
          await api(base + "/" + l.id, { method: "DELETE" });
          toast("Share link revoked");
          load();
        } catch (err) {
          toast(err.message, true);
        }
      });
      li.append(text, " ", revoke);
      list.append(li);
    }
  }

  function load() {
    api(base).then((data) => show(data.share_links)).catch((err) => toast(err.message, true));
  }

  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      const data = await api(base, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ expires_in_days: Number(form.elements.expires_in_days.value) }),
      });
      url.value = data.share_link.url;
      fresh.hidden = false;
      toast("Share link created");
      load();
    } catch (err) {
      toast(err.message, true);
    }
  });

  document.getElementById("share-copy").addEventListener("click", async () => {
    (await copyText(url.value, url)) ? toast("Copied") : toast("Copy failed", true);
  });

  load();
})();
