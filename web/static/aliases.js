// The artifact page's aliases: copying an alias's host and deleting an
// alias in the Aliases section; in the Versions list, the aliases that point
// at each version and the deletion of a kept version that none points at.
(() => {
  const main = document.querySelector("main[data-id]");
  const body = document.getElementById("aliases-body");
  if (!main || !body) return;
  const base = "/api/artifacts/" + encodeURIComponent(main.dataset.id);
  // The Versions list's loader, as the last row decorated was handed it.
  let reloadVersions = null;

  function showEmpty() {
    if (body.querySelector("tr[data-alias]")) return;
    const tr = document.createElement("tr");
    const td = document.createElement("td");
    td.colSpan = 5;
    td.className = "muted";
    td.textContent = "No aliases yet.";
    tr.appendChild(td);
    body.replaceChildren(tr);
  }

  body.addEventListener("click", async (e) => {
    const button = e.target.closest("button");
    const row = button && button.closest("tr[data-alias]");
    if (!row) return;
    const name = row.dataset.alias;
    if (button.hasAttribute("data-copy")) {
      (await copyText(row.querySelector("a").href)) ? toast("Copied") : toast("Copy failed", true);
      return;
    }
    if (!button.hasAttribute("data-delete-alias")) return;
    if (!window.confirm("Delete the alias " + name + "? Its host answers 404 from then on.")) return;
    button.disabled = true;
    try {
      await api(base + "/aliases/" + encodeURIComponent(name), { method: "DELETE" });
      row.remove();
      showEmpty();
      toast("Deleted alias " + name);
      if (reloadVersions) await reloadVersions();
    } catch (err) {
      button.disabled = false;
      toast(err.message, true);
    }
  });

  // Called for each row of the Versions list with its version, its actions
  // cell and the list's loader.
  window.decorateVersionRow = (tr, v, actions, reload) => {
    reloadVersions = reload;
    const aliases = v.aliases || [];
    if (aliases.length > 0) {
      const names = document.createElement("span");
      names.className = "small muted aliases";
      names.textContent = "aliases: " + aliases.join(", ");
      tr.firstChild.append(" ", names);
    }
    if (v.current || aliases.length > 0) return;
    const del = document.createElement("button");
    del.type = "button";
    del.className = "btn small danger";
    del.textContent = "delete";
    del.setAttribute("aria-label", "Delete version " + v.version);
    del.addEventListener("click", async () => {
      if (!window.confirm("Delete version " + v.version + " and its files?")) return;
      del.disabled = true;
      try {
        await api(base + "/versions/" + v.version, { method: "DELETE" });
        toast("Deleted version " + v.version);
      } catch (err) {
        toast(err.message, true);
      }
      await reload().catch((err) => toast(err.message, true));
    });
    actions.append(" ", del);
  };
})();
