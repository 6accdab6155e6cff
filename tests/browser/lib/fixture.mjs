// What every browser test file sets up: the service (or several, with
// settings of their own) and headless Chromium, started before the file's
// tests and stopped after them, with the folders the tests wrote.
//
//   const fx = fixture();                                  // fx.svc, fx.browser once the tests run
//   const fx = fixture({ services: { small: { env } } });  // fx.small beside fx.svc
//   const fx = fixture({ baseDomain: "quorvel.test" });    // fx.svc on that domain, which the browser resolves
//   await fx.signedIn(fx.svc, "alice")                     // signedInPage in fx.browser
//   await fx.newPage(fx.svc)                               // newPage in fx.browser
//   fx.folder("site", { "index.html": "..." })             // makeFolder, removed after the file
//   fixture({ setUp: async (fx) => { ... } })              // more set-up once everything has started
//
// The file's further set-up goes in `setUp`, not in a `before` of its own:
// node runs a file's `before` hooks side by side, not one after another.
import { after, before } from "node:test";
import { makeFolder, removeFolder } from "./files.mjs";
import { launchBrowser, newPage, signedInPage, startService } from "./harness.mjs";

export function fixture({ services = {}, baseDomain, setUp } = {}) {
  const all = { svc: baseDomain ? { baseDomain } : {}, ...services };
  const folders = [];
  const fx = {
    browser: null,
    signedIn: (service, username) => signedInPage(fx.browser, service, username),
    newPage: (service, options) => newPage(fx.browser, service, options),
    folder(name, tree) {
      const f = makeFolder(name, tree);
      folders.push(f);
      return f;
    },
  };
  before(async () => {
    for (const [name, options] of Object.entries(all)) fx[name] = await startService(options);
    fx.browser = await launchBrowser({ domains: baseDomain ? [baseDomain] : [] });
    await setUp?.(fx);
  });
  after(async () => {
    await fx.browser?.close();
    for (const name of Object.keys(all)) await fx[name]?.stop();
    for (const f of folders) removeFolder(f);
  });
  return fx;
}
