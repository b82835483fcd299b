// A real page server on loopback, as a web page that talks to the device
// helper is served from: "/" is a harness document, /web/ and /test/ come
// from the source tree, and `extra` maps further paths to bytes. Closed when
// `t` ends (see onEnd).
import { createServer } from "node:http";
import { harnessDocument, onEnd, sourceFile } from "./browser.mjs";

export async function startPageServer(t, { port = 0, scripts = [], styles = [], extra = {} } = {}) {
  const html = harnessDocument(scripts, { title: "device helper page", styles });
  const server = createServer(async (request, response) => {
    const { pathname } = new URL(request.url, "http://page.test");
    let reply = null;
    if (pathname === "/favicon.ico") {
      response.writeHead(204).end();
      return;
    }
    if (pathname === "/") reply = { body: html, contentType: "text/html; charset=utf-8" };
    else if (Object.hasOwn(extra, pathname)) reply = { body: extra[pathname], contentType: "application/octet-stream" };
    else reply = await sourceFile(pathname);
    if (!reply) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": reply.contentType, "Cache-Control": "no-store" }).end(reply.body);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
  onEnd(t, close);
  return { port: server.address().port, close };
}
