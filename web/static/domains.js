// The artifact page's Domains section: the artifact's custom domains, the
// TXT record each pending one needs (with Copy buttons), Verify and Remove.
"use strict";

(() => {
  const section = document.getElementById("domains-section");
  if (!section) return;
  const id = document.querySelector("main[data-id]").dataset.id;
  const base = "/api/artifacts/" + encodeURIComponent(id) + "/domains";
  const body = document.getElementById("domains-body");
  const verified = section.dataset.verified === "yes";

  function cell(text, className, label) {
    const td = document.createElement("td");
    if (className) td.className = className;
    if (label) td.dataset.label = label;
    td.textContent = text;
    return td;
  }

  function button(text, name, className) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = className;
    b.textContent = text;
    b.setAttribute("aria-label", name);
    return b;
  }

  // A value to create at the DNS provider, with its own Copy button.
  function copyable(label, value, what) {
    const line = document.createElement("div");
    const code = document.createElement("code");
    code.className = "small mono";
    code.textContent = value;
    const copy = button("Copy", "Copy the " + what, "btn small");
    copy.addEventListener("click", async () => {
      (await copyText(value)) ? toast("Copied") : toast("Copy failed", true);
    });
    line.append(label + " ", code, " ", copy);
    return line;
  }

  function row(d) {
    const tr = document.createElement("tr");
    tr.dataset.domain = d.name;
    const name = cell("", "small mono", "Domain");
    if (d.status === "active") {
      const a = document.createElement("a");
      a.className = "link";
      a.href = window.location.protocol + "//" + d.name + "/";
      a.target = "_blank";
      a.rel = "noopener";
      a.textContent = d.name;
      name.appendChild(a);
    } else {
      name.textContent = d.name;
    }
    tr.appendChild(name);
    const status = cell("", "", "Status");
    const badge = document.createElement("span");
    badge.className = "badge " + d.status;
    badge.textContent = d.status;
    status.appendChild(badge);
    if (d.status !== "active" && d.last_error) {
      const why = document.createElement("div");
      why.className = "small muted";
      why.textContent = d.last_error;
      status.appendChild(why);
    }
    tr.appendChild(status);
    const record = cell("", "small", "TXT record");
    if (d.status !== "active" && verified) {
      record.append(copyable("Name", d.verification.name, "record name of " + d.name),
        copyable("Value", d.verification.value, "record value of " + d.name));
    } else {
      record.textContent = d.verified_at ? "verified " + new Date(d.verified_at).toLocaleString() : "";
    }
    tr.appendChild(record);
    const actions = cell("", "actions");
    if (d.status !== "active" && verified) {
      const verify = button("Verify", "Verify " + d.name, "btn small");
      verify.addEventListener("click", async () => {
        verify.disabled = true;
        try {
          const reply = await api(base + "/" + encodeURIComponent(d.name) + "/verify", { method: "POST" });
          toast(reply.domain.status === "active" ? d.name + " is active" : "Still pending: " + (reply.domain.last_error || ""),
            reply.domain.status !== "active");
          await load();
        } catch (err) {
          toast(err.message, true);
          verify.disabled = false;
        }
      });
      actions.append(verify, " ");
    }
    const remove = button("Remove", "Remove " + d.name, "btn small danger");
    remove.addEventListener("click", async () => {
      if (!window.confirm("Remove " + d.name + "? The artifact is no longer served there.")) return;
      try {
        await api(base + "/" + encodeURIComponent(d.name), { method: "DELETE" });
        toast("Removed " + d.name);
        await load();
      } catch (err) {
        toast(err.message, true);
      }
    });
    actions.appendChild(remove);
    tr.appendChild(actions);
    return tr;
  }

  async function load() {
    const data = await api(base);
    const domains = data.domains || [];
    body.replaceChildren();
    if (domains.length === 0) {
      const tr = document.createElement("tr");
      const td = cell("No domains yet.", "muted");
      td.colSpan = 4;
      tr.appendChild(td);
      body.appendChild(tr);
      return;
    }
    for (const d of domains) body.appendChild(row(d));
  }

  document.getElementById("domain-form").addEventListener("submit", async (e) => {
    e.preventDefault();
    const field = e.target.elements.namedItem("domain");
    try {
      const reply = await api(base, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ domain: field.value }),
      });
      toast(reply.domain.status === "active" ? "Added " + reply.domain.name : "Added: create the TXT record, then Verify");
      field.value = "";
      await load();
    } catch (err) {
      toast(err.message, true);
    }
  });

  load().catch((err) => toast(err.message, true));
})();
