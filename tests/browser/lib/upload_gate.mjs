// A TCP proxy in front of the service that can hold back what browsers
// send, so that an upload stays unfinished on the service's side for as
// long as a test needs it to, however fast or slow the machine:
//
//   const gate = await startGate(svc.port);
//   await page.goto(gate.url + "/");   // "http://localhost:PORT"; cookies set for svc.url apply
//   gate.hold(64 * 1024);              // at most 64 KiB more of what browsers send reach the service
//   gate.forwarded                     // bytes that reached it so far
//   gate.release();                    // everything flows again
//   await gate.close();
//
// Held bytes wait in the proxy; the browser's side is read at once, so a
// browser that drops its connection (an upload cancelled) is seen dropping
// it, and takes the held bytes with it: the service sees its request cut
// off, never completed. What the service answers flows back untouched.
import net from "node:net";

export async function startGate(port, { host = "localhost" } = {}) {
  let budget = Infinity;
  const links = new Set();
  const gate = {
    url: "",
    port: 0,
    forwarded: 0,
    hold(bytes = 0) {
      budget = bytes;
    },
    release() {
      budget = Infinity;
      for (const link of links) pump(link);
    },
    async close() {
      for (const link of links) {
        link.client.destroy();
        link.upstream.destroy();
      }
      await new Promise((resolve) => server.close(resolve));
    },
  };

  function pump(link) {
    while (link.queue.length > 0 && budget > 0) {
      let chunk = link.queue[0];
      if (chunk.length > budget) {
        link.queue[0] = chunk.subarray(budget);
        chunk = chunk.subarray(0, budget);
      } else {
        link.queue.shift();
      }
      budget -= chunk.length;
      gate.forwarded += chunk.length;
      link.upstream.write(chunk);
    }
    if (link.clientEnded && link.queue.length === 0) link.upstream.end();
  }

  const server = net.createServer({ allowHalfOpen: true }, (client) => {
    const upstream = net.connect({ port, host: "127.0.0.1", allowHalfOpen: true });
    const link = { client, upstream, queue: [], clientEnded: false };
    links.add(link);
    // An error anywhere cuts both connections; a close passes on unless the
    // other side was already ended in order.
    const cut = () => {
      links.delete(link);
      client.destroy();
      upstream.destroy();
    };
    client.on("data", (chunk) => {
      link.queue.push(chunk);
      pump(link);
    });
    client.on("end", () => {
      link.clientEnded = true;
      // Held bytes go with the browser's connection: the request stays unfinished.
      if (link.queue.length > 0) cut();
      else upstream.end();
    });
    upstream.on("data", (chunk) => client.write(chunk));
    upstream.on("end", () => client.end());
    client.on("error", cut);
    upstream.on("error", cut);
    client.on("close", () => {
      links.delete(link);
      if (!upstream.writableEnded) upstream.destroy();
    });
    upstream.on("close", () => {
      if (!client.writableEnded) client.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  gate.port = server.address().port;
  gate.url = `http://${host}:${gate.port}`;
  return gate;
}
