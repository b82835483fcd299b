// A stand-in of the hosted Studio web UI on http://127.0.0.1:19066, one of
// the development origins the service and the workspace page trust. It
// serves what the hosted UI offers the local service's scripts:
//
//   /                  the project page: sets STUDIO_SOURCE_PROJECT, defines
//                      StudioHelperConnection, loads source-import.js from
//                      the service and offers its members as controls
//   /embed             the workspace page in a frame (embed=1, from=this
//                      origin), buttons that post to it, and a log of every
//                      message it receives; ?project=, ?action=, ?draft=
//                      go on to the frame
//   /source-projects   the cloud project store: the list, each project's
//                      manifest (?mode=manifest) and ZIP (X-Studio-Revision),
//                      and its resources by Range (206 with Content-Range)
//   /switches          GET the faults in force, POST a JSON object to merge
//
// Faults (`switches`): contentRange (a Content-Range sent in place of the
// right one), fullReply (200 and the whole resource in place of 206),
// abortAfter (bytes of a range sent before the connection is cut), delayMs
// with delayFrom (resource ranges starting at or after delayFrom wait that
// long), noManifest, and revision (the revision served in place of the
// project's own, such as one outside visible ASCII).
//
//   scripts/node tests/node/hosted/serve.mjs [--port 19066] [--service-port 19065]
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { parseArgs } from "node:util";
import { cloudProject } from "./cloud-project.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const pageFiles = {
  "/hosted/helper-connection.js": "text/javascript; charset=utf-8",
  "/hosted/stand-in.js": "text/javascript; charset=utf-8",
  "/hosted/embed.js": "text/javascript; charset=utf-8",
  "/hosted/stand-in.css": "text/css; charset=utf-8",
};

export const defaultSwitches = () => ({
  contentRange: null, fullReply: false, abortAfter: null, delayMs: 0, delayFrom: 0, noManifest: false, revision: null,
});

function configScript(config) {
  return `<script>window.STAND_IN = ${JSON.stringify(config).replace(/</g, "\\u003c")};</script>`;
}

function projectPage(config) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quelor Studio（本机替身）</title><link rel="stylesheet" href="/hosted/stand-in.css"></head>
<body>
<header class="bar"><strong>Quelor Studio</strong><span>本机替身 · 项目</span><a href="/embed">嵌入页</a></header>
<main>
  <section>
    <h2>本机项目</h2>
    <div class="row">
      <button type="button" id="sync-projects">同步本机项目</button>
      <label class="file">打开本地文件<input type="file" id="local-file" accept=".zip,.lua,.quelor"></label>
      <span id="workspace-state"></span>
    </div>
    <ul id="local-projects"></ul>
  </section>
  <section>
    <h2>云端项目</h2>
    <ul id="cloud-projects"></ul>
  </section>
  <p id="status" role="status"></p>
  <h2>收到的消息</h2>
  <ol id="received"></ol>
</main>
${configScript(config)}
<script src="/hosted/helper-connection.js"></script>
<script src="${config.serviceOrigin}/web/js/source-import.js"></script>
<script src="/hosted/stand-in.js"></script>
</body></html>`;
}

function embedPage(config) {
  return `<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quelor Studio 嵌入页（本机替身）</title><link rel="stylesheet" href="/hosted/stand-in.css"></head>
<body class="embed">
<header class="bar"><strong>Quelor Studio</strong><span>本机替身 · 嵌入</span>
  <button type="button" id="flash-open">下载</button>
  <button type="button" id="wdx-dock">串口屏</button>
  <button type="button" id="run-logs">自动真机验证</button>
  <a href="/">项目页</a></header>
<iframe id="workspace" title="本机源码工作区"></iframe>
<ol id="received"></ol>
${configScript(config)}
<script src="/hosted/embed.js"></script>
</body></html>`;
}

// Starts the stand-in; closed when `t` ends (when given). Answers {origin,
// serviceOrigin, switches, requests, projects, close}.
export async function startStandIn(t = null, { port = 19066, servicePort = 19065, projects = [cloudProject()] } = {}) {
  const origin = `http://127.0.0.1:${port}`;
  const serviceOrigin = `http://127.0.0.1:${servicePort}`;
  const store = new Map(projects.map((project) => [project.id, project]));
  const switches = defaultSwitches();
  const requests = [];
  const timers = new Set();
  const config = { origin, serviceOrigin, projects: projects.map(({ id, name, board }) => ({ id, name, board })) };

  const wait = (ms) => new Promise((resolve) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      resolve();
    }, ms);
    timers.add(timer);
  });

  function send(response, status, body, headers = {}) {
    if (response.destroyed) return;
    response.writeHead(status, { "Cache-Control": "no-store", ...headers }).end(body);
  }
  const json = (response, status, value) => send(response, status, JSON.stringify(value), { "Content-Type": "application/json" });

  async function resource(request, response, project, query) {
    const revision = switches.revision ?? project.revision;
    const blob = project.blobs.get(query.get("path") || "");
    if (!blob || query.get("revision") !== revision) return json(response, 404, { error: "no such resource" });
    const match = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range || "");
    const start = match ? Number(match[1]) : -1;
    const end = match ? Number(match[2]) : -1;
    if (!match || start > end || end >= blob.length) {
      return send(response, 416, "", { "Content-Range": `bytes */${blob.length}` });
    }
    if (switches.delayMs && start >= switches.delayFrom) await wait(switches.delayMs);
    if (switches.fullReply) return send(response, 200, blob, { "Content-Type": "application/octet-stream" });
    const part = blob.subarray(start, end + 1);
    const headers = {
      "Content-Type": "application/octet-stream", "Content-Length": String(part.length),
      "Content-Range": switches.contentRange ?? `bytes ${start}-${end}/${blob.length}`,
    };
    if (switches.abortAfter === null) return send(response, 206, part, headers);
    response.writeHead(206, { "Cache-Control": "no-store", ...headers });
    response.write(part.subarray(0, switches.abortAfter), () => response.destroy());
  }

  async function cloud(request, response, url) {
    const [, id, what] = /^\/source-projects\/([^/]+)\/(download|resource)$/.exec(url.pathname) || [];
    const project = id && store.get(decodeURIComponent(id));
    if (!project) return json(response, 404, { error: "no such project" });
    const query = url.searchParams;
    const revision = switches.revision ?? project.revision;
    if (what === "resource") return resource(request, response, project, query);
    if (query.get("mode") === "manifest") {
      return switches.noManifest ? json(response, 404, { error: "no manifest" }) : json(response, 200, project.manifest(revision));
    }
    const headers = { "Content-Type": "application/zip" };
    if (/^[\x20-\x7e]*$/.test(revision)) headers["X-Studio-Revision"] = revision;
    return send(response, 200, project.zip, headers);
  }

  async function handle(request, response) {
    const url = new URL(request.url, origin);
    requests.push({ method: request.method, path: url.pathname, query: Object.fromEntries(url.searchParams), range: request.headers.range ?? null });
    if (url.pathname === "/favicon.ico") return send(response, 204, "");
    if (url.pathname === "/") return send(response, 200, projectPage(config), { "Content-Type": "text/html; charset=utf-8" });
    if (url.pathname === "/embed") return send(response, 200, embedPage(config), { "Content-Type": "text/html; charset=utf-8" });
    if (Object.hasOwn(pageFiles, url.pathname)) {
      const body = await readFile(path.join(here, path.basename(url.pathname)));
      return send(response, 200, body, { "Content-Type": pageFiles[url.pathname] });
    }
    if (url.pathname === "/source-projects") return json(response, 200, config.projects);
    if (url.pathname.startsWith("/source-projects/")) return cloud(request, response, url);
    if (url.pathname === "/switches") {
      if (request.method === "POST") {
        let body = "";
        for await (const chunk of request) body += chunk;
        Object.assign(switches, JSON.parse(body || "{}"));
      }
      return json(response, 200, switches);
    }
    return send(response, 404, "");
  }

  const server = createServer((request, response) => {
    handle(request, response).catch((error) => {
      if (!response.headersSent) json(response, 500, { error: String(error.message) });
      else response.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const close = () => new Promise((resolve) => {
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
    server.closeAllConnections();
    server.close(() => resolve());
  });
  if (t) t.after ? t.after(close) : t(close);
  return {
    origin, serviceOrigin, switches, requests, projects: store, close,
    reset: () => {
      Object.assign(switches, defaultSwitches());
      requests.length = 0;
    },
  };
}

if (import.meta.url === pathToFileURL(process.argv[1] || "").href) {
  const { values } = parseArgs({ options: { port: { type: "string", default: "19066" }, "service-port": { type: "string", default: "19065" } } });
  const standIn = await startStandIn(null, { port: Number(values.port), servicePort: Number(values["service-port"]) });
  console.log(`hosted stand-in: ${standIn.origin}/ (embed page ${standIn.origin}/embed), service ${standIn.serviceOrigin}`);
  process.once("SIGINT", () => standIn.close().then(() => process.exit(0)));
}
