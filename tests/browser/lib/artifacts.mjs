// Artifacts made through the API from inside a signed-in page.

// `files` is a list of [stored path, text]; each goes under its path as the
// field name. Returns the artifact's JSON form.
export async function createArtifact(page, name, files) {
  return page.evaluate(
    async ([name, files]) => {
      const form = new FormData();
      form.append("name", name);
      for (const [path, text] of files) form.append(path, new Blob([text]), path.split("/").pop());
      const reply = await api("/api/artifacts", { method: "POST", body: form });
      return reply.artifact;
    },
    [name, files],
  );
}

// Every request the page sends from now on, as "METHOD path?query".
export function recordRequests(page) {
  const seen = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    seen.push(`${r.method()} ${u.pathname}${u.search}`);
  });
  return seen;
}

// Resolves once every request the page has sent so far is in `seen` (from
// recordRequests): the page sends one more of its own, and the browser
// reports requests in the order they are sent. What a page did not send by
// then, it did not send in answer to what came before.
export async function allRecorded(page, seen) {
  const marker = `/healthz?recorded=${seen.length}-${Date.now()}`;
  await page.evaluate((url) => fetch(url).then((r) => r.text()), marker);
  if (!seen.includes("GET " + marker)) throw new Error(`the page's own request ${marker} was not recorded`);
}

// Replaces the artifact's whole file set with `files` (as for createArtifact),
// as a new version. Returns the answer's "deploy" part.
export async function deployArtifact(page, id, files) {
  return page.evaluate(
    async ([id, files]) => {
      const form = new FormData();
      for (const [path, text] of files) form.append(path, new Blob([text]), path.split("/").pop());
      const reply = await api(`/api/artifacts/${encodeURIComponent(id)}/deploy`, { method: "POST", body: form });
      return reply.deploy;
    },
    [id, files],
  );
}
