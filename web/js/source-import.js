// Reading project archives in the browser without unpacking them: the ZIP
// directory, single text entries, whether an archive is a source project,
// and the project's serial-screen data dictionary.
//
// Publishes `StudioSourceImport` with `isSourceZip(file)` and
// `readWdxDictionary(file)`. A malformed archive never throws here: it has
// no entries, and an entry that cannot be read as text is null.
//
// The same object is the hosted Studio's way to the local service (see
// the second half of this file): finding the service, its project list,
// and handing a project over to a workspace tab.
(function () {
  "use strict";

  const TAIL_MAX = 65557; // end record (22 bytes) plus the longest comment
  const END_SIGNATURE = 0x06054b50;
  const CENTRAL_SIGNATURE = 0x02014b50;
  const LOCAL_SIGNATURE = 0x04034b50;
  const MAX_ENTRIES = 2048;
  const MAX_DIRECTORY = 4 * 1024 * 1024;
  const DICTIONARY_LIMIT = 524288;
  const LUA_LIMIT = 131072;
  const MAX_LUA_FILES = 32;
  const GENERATED_DICTIONARY = /(^|\/)wdx\/project\.wdx\.json$/;

  const decoder = new TextDecoder("utf-8");

  async function bytesOf(file, start, end) {
    return new Uint8Array(await file.slice(start, end).arrayBuffer());
  }

  function findEndRecord(tail) {
    const view = new DataView(tail.buffer, tail.byteOffset, tail.byteLength);
    for (let at = tail.length - 22; at >= 0; at--) {
      if (view.getUint32(at, true) !== END_SIGNATURE) continue;
      if (at + 22 + view.getUint16(at + 20, true) === tail.length) return at;
    }
    return -1;
  }

  // The entries of the central directory: [{name, flags, method,
  // compressedSize, size, offset}], or [] when anything is inconsistent.
  async function readDirectory(file) {
    try {
      const size = file.size;
      const tailStart = Math.max(0, size - TAIL_MAX);
      const tail = await bytesOf(file, tailStart, size);
      const at = findEndRecord(tail);
      if (at < 0) return [];
      const end = new DataView(tail.buffer, tail.byteOffset + at, 22);
      const count = end.getUint16(10, true);
      const length = end.getUint32(12, true);
      const start = end.getUint32(16, true);
      if (end.getUint16(4, true) !== 0 || end.getUint16(6, true) !== 0) return [];
      if (count > MAX_ENTRIES || length > MAX_DIRECTORY || start + length > tailStart + at) return [];
      const directory = await bytesOf(file, start, start + length);
      const view = new DataView(directory.buffer, directory.byteOffset, directory.byteLength);
      const entries = [];
      let position = 0;
      for (let i = 0; i < count; i++) {
        if (position + 46 > directory.length || view.getUint32(position, true) !== CENTRAL_SIGNATURE) return [];
        const nameLength = view.getUint16(position + 28, true);
        const skip = 46 + nameLength + view.getUint16(position + 30, true) + view.getUint16(position + 32, true);
        if (position + skip > directory.length) return [];
        const rawName = decoder.decode(directory.subarray(position + 46, position + 46 + nameLength));
        entries.push({
          name: rawName.replaceAll("\\", "/").replace(/^\.\//, ""),
          flags: view.getUint16(position + 8, true),
          method: view.getUint16(position + 10, true),
          compressedSize: view.getUint32(position + 20, true),
          size: view.getUint32(position + 24, true),
          offset: view.getUint32(position + 42, true),
        });
        position += skip;
      }
      return entries;
    } catch {
      return [];
    }
  }

  // Reads at most `limit` bytes from `stream`; null once more came out.
  async function collect(stream, limit) {
    const reader = stream.getReader();
    const chunks = [];
    let total = 0;
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.length;
      if (total > limit) {
        reader.cancel().catch(() => {});
        return null;
      }
      chunks.push(value);
    }
    const out = new Uint8Array(total);
    let at = 0;
    for (const chunk of chunks) {
      out.set(chunk, at);
      at += chunk.length;
    }
    return out;
  }

  // One entry's text, or null when it is encrypted, too large, stored with
  // an unknown method or does not inflate to its declared size.
  async function readText(file, entry, limit) {
    try {
      if (entry.flags & 1 || entry.size > limit || entry.compressedSize > limit + 1024) return null;
      if (entry.method !== 0 && entry.method !== 8) return null;
      const header = await bytesOf(file, entry.offset, entry.offset + 30);
      if (header.length < 30) return null;
      const view = new DataView(header.buffer, header.byteOffset, 30);
      if (view.getUint32(0, true) !== LOCAL_SIGNATURE) return null;
      const dataStart = entry.offset + 30 + view.getUint16(26, true) + view.getUint16(28, true);
      const data = file.slice(dataStart, dataStart + entry.compressedSize);
      let bytes;
      if (entry.method === 0) {
        bytes = data.size <= limit ? new Uint8Array(await data.arrayBuffer()) : null;
      } else {
        if (typeof DecompressionStream !== "function") return null;
        bytes = await collect(data.stream().pipeThrough(new DecompressionStream("deflate-raw")), limit);
      }
      if (!bytes || bytes.length !== entry.size) return null;
      return decoder.decode(bytes);
    } catch {
      return null;
    }
  }

  async function isSourceZip(file) {
    const names = (await readDirectory(file)).map((entry) => entry.name);
    if (names.includes("design.json")) return false;
    return names.some((name) => name === "main.lua" || /^[^/]+\/main\.lua$/.test(name));
  }

  function isDictionary(value) {
    return Boolean(value && typeof value === "object" && !Array.isArray(value) && value.protocol === "WDX" &&
      value.version === 1 && Array.isArray(value.variables) && Array.isArray(value.pages) && Array.isArray(value.commands));
  }

  // Lua source without its long comments ("--[==[ ... ]==]", levels
  // matching) and line comments.
  function stripComments(source) {
    return source.replace(/--\[(=*)\[[\s\S]*?\]\1\]/g, " ").replace(/--[^\n]*/g, " ");
  }

  const SETUP_CALL = /\buart\.setup\s*\(([^)]*)\)/g;
  const PARITIES = { "uart.None": "none", "uart.Odd": "odd", "uart.Even": "even" };

  // {uart, baudRate, dataBits, stopBits, parity} of one argument list, or
  // null when it is not a plain numeric call.
  function serialOf(argumentText) {
    const args = argumentText.split(",").map((arg) => arg.trim());
    if (args.length < 2 || args.length > 5) return null;
    const numbers = args.slice(0, Math.min(args.length, 4));
    if (!numbers.every((arg) => /^\d+$/.test(arg))) return null;
    let parity = "none";
    if (args.length === 5) {
      if (!Object.hasOwn(PARITIES, args[4])) return null;
      parity = PARITIES[args[4]];
    }
    const [uart, baudRate, dataBits = 8, stopBits = 1] = numbers.map(Number);
    return { uart, baudRate, dataBits, stopBits, parity };
  }

  async function serialSetup(file, entries) {
    const luaFiles = entries.filter((entry) => /\.lua$/i.test(entry.name));
    if (luaFiles.length > MAX_LUA_FILES || luaFiles.some((entry) => entry.size > LUA_LIMIT)) return undefined;
    const calls = [];
    for (const entry of luaFiles) {
      const source = await readText(file, entry, LUA_LIMIT);
      if (source === null) return undefined;
      for (const match of stripComments(source).matchAll(SETUP_CALL)) calls.push(match[1]);
    }
    return calls.length === 1 ? serialOf(calls[0]) : null;
  }

  async function readWdxDictionary(file) {
    try {
      const entries = await readDirectory(file);
      const all = entries.filter((entry) => /\.wdx\.json$/i.test(entry.name));
      const own = all.filter((entry) => !GENERATED_DICTIONARY.test(entry.name));
      const candidates = own.length ? own : all;
      if (candidates.length !== 1) return null;
      const text = await readText(file, candidates[0], DICTIONARY_LIMIT);
      if (text === null) return null;
      const dictionary = JSON.parse(text);
      if (!isDictionary(dictionary)) return null;
      const given = (object, key) => object && typeof object === "object" && object[key] !== undefined && object[key] !== null;
      if (given(dictionary.serial, "baudRate") || given(dictionary.uart, "baud")) return dictionary;
      const serial = await serialSetup(file, entries);
      if (serial) dictionary.serial = serial;
      return dictionary;
    } catch {
      return null;
    }
  }

  // -----------------------------------------------------------------------
  // The hosted Studio's side: the local service, its projects and the
  // hand-over of a project to a workspace tab.
  // -----------------------------------------------------------------------

  // The hosted Studio web UI and the local development hosts of it. The
  // service's constants and the workspace page hold the same list.
  const HOSTED_ORIGIN = "https://studio.quelor.example";
  const DEVELOPMENT_ORIGINS = ["http://127.0.0.1:18766", "http://localhost:18766", "http://127.0.0.1:19066"];

  const WORKSPACE_VERSION = 2026112312;
  const READ_TIMEOUT = 3500;
  const READY_TIMEOUT = 4500;
  const IMPORTED_WAIT = 60000;
  const FIRST_PROGRESS_TIMEOUT = 30000;
  const PROGRESS_TIMEOUT = 90000;
  const RESOURCE_TIMEOUT = 60000;
  const CHUNK_BYTES = 4194304;
  const PROJECTS_KEY = "norvex.local-source-projects";
  const PROJECTS_EVENT = "norvex:source-projects";
  const RELEASES = {
    windows: { version: "2026120502", updated: "2026-12-05T12:24:42+08:00" },
    mac: { version: "2026120403", updated: "2026-12-04T20:41:40+08:00" },
  };

  const TEXT = Object.freeze({
    badReply: "助手响应无效。",
    outdated: "本机工具包需要更新。",
    notConnected: "本机源码工作区未连接。",
    listUnavailable: "本机 Lua 项目暂不可用。",
    deleteFailed: "无法删除本机 Lua 项目。",
    popupBlocked: "请允许打开新标签页后重试。",
    connecting: "正在连接本机 Studio…",
    getNewVersion: "请下载新版工具包，关闭旧工作区并启动新版。",
    startLatest: "请启动最新版工作区，并允许浏览器访问本地网络。",
    startAndAllow: "请启动本机源码工作区，并在浏览器允许本地网络访问后重试。",
    readyTimeout: "连接超时，请确认本机工作区已启动。",
    importTitle: "导入 Quelor 源码工程",
    importText: "源码保存在本机。打开源码工作区后，点击「运行」可查看 PC 模拟器画面和日志。",
    openWorkspace: "打开本机源码工作区",
    cloudDownload: "无法下载源码工程，请检查登录状态或重新打开项目。",
    needsUpdate: "请更新 Studio 助手后打开含独立资源的项目。",
    progressTimeout: "资源下载超时，请重新打开项目继续。",
    firstTimeout: "本机工作区连接或导入超时，请重试。",
    badPosition: "资源位置无效。",
    interrupted: "资源下载中断。请重新打开项目继续下载。",
    updateTitle: "更新 Quelor-Studio助手",
    connectTitle: "连接 Quelor-Studio助手",
    quitOld: "请先退出旧版助手，再运行新版。",
    allowNetwork: "如果助手已打开，请允许浏览器访问本地网络，再点击重新连接。",
    startHelper: "启动助手后即可重新连接。",
    otherPlatform: "请在 Windows x64 或 macOS 电脑上使用助手。",
    steps: ["首次使用时，下载并解压安装包。", "运行解压后的启动程序，并保持助手运行。", "回到本页重新连接。浏览器询问本地网络访问权限时，选择允许。"],
    reconnect: "重新连接",
    close: "关闭",
  });

  const platform = String(globalThis.navigator && navigator.platform || "");
  const touchIpad = platform === "MacIntel" && Number(globalThis.navigator && navigator.maxTouchPoints) > 1;
  const mac = /Mac/.test(platform) && !touchIpad;
  const windows = /Win/.test(platform);
  const here = globalThis.location || { protocol: "", hostname: "", port: "", origin: "" };
  const sameServer = here.protocol === "http:" && (here.hostname === "127.0.0.1" || here.hostname === "localhost") &&
    !globalThis.NORVEX_HOME && !globalThis.STUDIO_SOURCE_PROJECT;
  const servicePort = here.port === "19066" ? "19065" : "18765";

  const service = {
    origin: sameServer ? here.origin : "http://127.0.0.1:" + servicePort,
    version: null, // of the last successful probe
  };

  const helperRelease = mac ? RELEASES.mac : RELEASES.windows;
  const helperDownload = mac
    ? HOSTED_ORIGIN + "/web/macos-assistant.html"
    : HOSTED_ORIGIN + "/web/assets/downloads/Quelor-Studio-Windows-x64.zip?" +
      new URLSearchParams({ v: RELEASES.windows.version, rev: "2" });
  const helperLauncher = mac ? "Quelor-Studio 助手" : "Quelor-Studio.exe";
  const helperLabel = mac ? "下载Studio助手" : "下载 Windows 助手";

  // GET with a time limit and no caching; the reply, or a thrown error.
  async function read(url, { timeout = READ_TIMEOUT, headers } = {}) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeout);
    try {
      return await fetch(url, { cache: "no-store", signal: controller.signal, headers });
    } finally {
      clearTimeout(timer);
    }
  }

  async function postJson(path, body) {
    return fetch(service.origin + path, {
      method: "POST", cache: "no-store", headers: { "content-type": "application/json" }, body: JSON.stringify(body),
    });
  }

  async function replyError(response) {
    try {
      const reply = await response.json();
      return reply && typeof reply.error === "string" && reply.error ? reply.error : "";
    } catch {
      return "";
    }
  }

  function workspaceURL(id) {
    const url = new URL("/web/source-workspace.html", service.origin);
    if (id) url.searchParams.set("project", id);
    return url.href;
  }

  // The workspace page for a hand-over: told which origin hands it over.
  // The tab keeps its opener until the file arrived (it answers there).
  function handOverURL() {
    const url = new URL(workspaceURL());
    url.searchParams.set("from", here.origin);
    return url.href;
  }

  // {origin, version} when `origin` is a running workspace service.
  async function probe(origin) {
    const response = await read(origin + "/api/source-workspace/probe");
    const reply = response.ok ? await response.json() : null;
    if (!reply || reply.studioSourceWorkspace !== true || typeof reply.version !== "number" || !Number.isFinite(reply.version)) {
      throw new Error(TEXT.badReply);
    }
    return { origin, version: reply.version };
  }

  // On the service's own page the probe would be refused (a same-origin
  // GET carries no Origin), so the health document serves instead.
  async function health() {
    const response = await read(here.origin + "/api/health");
    const reply = response.ok ? await response.json() : null;
    if (!reply || reply.status !== "ok" || typeof reply.sourceWorkspace !== "number" || !Number.isFinite(reply.sourceWorkspace)) {
      throw new Error(TEXT.badReply);
    }
    return reply.sourceWorkspace;
  }

  // "ready", "outdated" or "unavailable"; never throws.
  async function checkSourceWorkspace() {
    try {
      let origin;
      let version;
      if (sameServer) {
        origin = here.origin;
        version = await health();
      } else {
        const connection = globalThis.StudioHelperConnection;
        if (!connection || typeof connection.connect !== "function") throw new Error(TEXT.notConnected);
        const origins = ["http://127.0.0.1:" + servicePort];
        if (mac) origins.push("http://localhost:" + servicePort);
        // {result, origin} with the probe's answer as result; a connection
        // that hands back the probe's answer itself serves as well.
        const found = await connection.connect(origins, probe);
        const answer = found && typeof found === "object" && "result" in found ? found.result : found;
        if (!answer || typeof answer.origin !== "string" || !Number.isFinite(answer.version)) throw new Error(TEXT.badReply);
        origin = answer.origin;
        version = answer.version;
      }
      service.origin = origin;
      service.version = version;
      return version >= WORKSPACE_VERSION ? "ready" : "outdated";
    } catch {
      service.version = null;
      return "unavailable";
    }
  }

  // ---- project rows ------------------------------------------------------

  function projectRows(list) {
    const rows = [];
    for (const item of Array.isArray(list) ? list : []) {
      if (!item || typeof item !== "object" || typeof item.id !== "string" || !/^[0-9a-f]{32}$/.test(item.id)) continue;
      if (typeof item.name !== "string") continue;
      const updated = typeof item.updated === "number" && Number.isFinite(item.updated) ? item.updated : 0;
      rows.push({ id: item.id, name: Array.from(item.name).slice(0, 120).join(""), updated });
    }
    return rows;
  }

  function rememberedRows() {
    try {
      return projectRows(JSON.parse(localStorage.getItem(PROJECTS_KEY) || "[]"));
    } catch {
      return [];
    }
  }

  function rememberProjects(list) {
    const rows = projectRows(list);
    try {
      localStorage.setItem(PROJECTS_KEY, JSON.stringify(rows));
    } catch {
      // storage refused: the event still carries the rows
    }
    globalThis.dispatchEvent(new CustomEvent(PROJECTS_EVENT, { detail: rows }));
    return rows;
  }

  // The service's list as rows; throws on any failure.
  async function fetchProjects() {
    const response = sameServer
      ? await postJson("/api/source-workspace/list", {})
      : await read(service.origin + "/api/source-workspace/projects");
    if (!response.ok) throw new Error(await replyError(response) || TEXT.notConnected);
    const list = await response.json();
    if (!Array.isArray(list)) throw new Error(TEXT.badReply);
    return projectRows(list);
  }

  async function syncProjects() {
    if (!sameServer) {
      const state = await checkSourceWorkspace();
      if (state !== "ready") {
        offerDownload(state, syncProjects);
        throw new Error(state === "outdated" ? TEXT.outdated : TEXT.notConnected);
      }
    }
    let rows;
    try {
      rows = await fetchProjects();
    } catch {
      offerDownload("unavailable");
      throw new Error(TEXT.notConnected);
    }
    return rememberProjects(rows).length;
  }

  async function listProjects() {
    if (!sameServer) return rememberedRows();
    try {
      return await fetchProjects();
    } catch {
      throw new Error(TEXT.listUnavailable);
    }
  }

  function forgetRow(id) {
    const rows = rememberedRows();
    if (rows.some((row) => row.id === id)) rememberProjects(rows.filter((row) => row.id !== id));
  }

  async function deleteProject(id) {
    if (sameServer) {
      let message = "";
      try {
        const response = await postJson("/api/source-workspace/delete", { id });
        if (!response.ok) message = (await replyError(response)) || TEXT.deleteFailed;
      } catch {
        message = TEXT.deleteFailed;
      }
      if (message) {
        // The reply may be lost after the project went: gone counts as done.
        let rows;
        try {
          rows = await fetchProjects();
        } catch {
          throw new Error(message);
        }
        if (rows.some((row) => row.id === id)) throw new Error(message);
      }
    }
    forgetRow(id);
    return true;
  }

  // A row of the remembered list moved to its front.
  function rememberFirst(project) {
    const [row] = projectRows([project]);
    if (!row) return;
    rememberProjects([row, ...rememberedRows().filter((other) => other.id !== row.id)]);
  }

  // ---- dialogs -------------------------------------------------------------

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // A modal dialog that removes itself when closed; answers {dialog, body}.
  function modal(className, title, onClose) {
    const dialog = element("dialog", "studio-source-dialog " + className);
    Object.assign(dialog.style, { width: "min(460px, calc(100vw - 32px))", padding: "16px 20px", borderRadius: "8px", lineHeight: "1.5" });
    const header = element("div", "studio-source-dialog-header");
    Object.assign(header.style, { display: "flex", alignItems: "flex-start", justifyContent: "space-between", gap: "12px" });
    const heading = element("h2", "studio-source-dialog-title", title);
    Object.assign(heading.style, { margin: "0", fontSize: "18px" });
    const close = element("button", "studio-source-dialog-close", "×");
    close.type = "button";
    close.setAttribute("aria-label", TEXT.close);
    close.addEventListener("click", () => dialog.close());
    header.append(heading, close);
    const body = element("div", "studio-source-dialog-body");
    dialog.append(header, body);
    dialog.addEventListener("close", () => {
      dialog.remove();
      if (onClose) onClose();
    });
    document.body.append(dialog);
    return { dialog, body };
  }

  function downloadLink() {
    const link = element("a", "studio-source-helper-download", helperLabel);
    link.href = helperDownload;
    link.target = "_blank";
    link.rel = "noopener";
    return link;
  }

  // The connection dialog: how to start, update or allow the helper;
  // "重新连接" runs `retry` after closing.
  function offerDownload(reason, retry) {
    const outdated = reason === "outdated";
    const { dialog, body } = modal("studio-helper-dialog", outdated ? TEXT.updateTitle : TEXT.connectTitle);
    const connection = globalThis.StudioHelperConnection;
    let text;
    if (mac) {
      if (outdated) text = TEXT.quitOld;
      else if (connection && connection.safari) text = String(connection.safariHint ?? "");
      else text = TEXT.allowNetwork;
    } else if (windows) {
      text = TEXT.startHelper;
    } else {
      text = TEXT.otherPlatform;
    }
    body.append(element("p", "studio-helper-text", text));
    if (mac || windows) {
      const steps = element("ol", "studio-helper-steps");
      for (const step of TEXT.steps) steps.append(element("li", "", step));
      body.append(steps);
    }
    const actions = element("div", "studio-source-dialog-actions");
    Object.assign(actions.style, { display: "flex", flexWrap: "wrap", alignItems: "center", gap: "12px" });
    actions.append(downloadLink());
    if (typeof retry === "function") {
      const again = element("button", "studio-helper-retry", TEXT.reconnect);
      again.type = "button";
      again.addEventListener("click", () => {
        dialog.close();
        Promise.resolve().then(retry).catch(() => {});
      });
      actions.append(again);
    }
    body.append(actions);
    dialog.showModal();
    return dialog;
  }

  // ---- opening projects ----------------------------------------------------

  function openTab() {
    try {
      return window.open("", "_blank");
    } catch {
      return null;
    }
  }

  function closeTab(tab) {
    try {
      if (tab && !tab.closed) tab.close();
    } catch {
      // already gone
    }
  }

  // Points `tab` at `url` with no way back to this page.
  function navigate(tab, url) {
    try {
      tab.opener = null;
    } catch {
      // a tab that left about:blank already
    }
    tab.location.href = url;
  }

  async function openProject(id) {
    if (sameServer) {
      location.assign(workspaceURL(id));
      return;
    }
    const tab = openTab();
    if (!tab) {
      offerDownload("unavailable", () => openProject(id));
      return;
    }
    const state = await checkSourceWorkspace();
    if (state !== "ready") {
      closeTab(tab);
      offerDownload(state, () => openProject(id));
      return;
    }
    navigate(tab, workspaceURL(id));
  }

  // Messages of `tab` at the service's origin of this moment, given to
  // `handle` by type until the returned function stops listening.
  function listenTo(tab, handle) {
    const origin = service.origin;
    const listener = (event) => {
      if (event.source !== tab || event.origin !== origin) return;
      const data = event.data;
      if (!data || typeof data !== "object" || typeof data.type !== "string") return;
      handle(data);
    };
    window.addEventListener("message", listener);
    return () => window.removeEventListener("message", listener);
  }

  // The dialog that hands a local file to a new workspace tab.
  function open(file) {
    let tab = null;
    let stop = () => {};
    let timer = null;
    let sent = false;
    const { dialog, body } = modal("studio-import-dialog", TEXT.importTitle, () => {
      if (sent) return;
      clearTimeout(timer);
      stop();
      closeTab(tab);
    });
    body.append(element("p", "studio-import-file", file && typeof file.name === "string" ? file.name : ""));
    body.append(element("p", "studio-import-text", TEXT.importText));
    const actions = element("div", "studio-source-dialog-actions");
    Object.assign(actions.style, { display: "flex", flexWrap: "wrap", alignItems: "center", gap: "12px" });
    const button = element("button", "studio-import-open", TEXT.openWorkspace);
    button.type = "button";
    actions.append(button, downloadLink());
    const status = element("p", "studio-import-status");
    status.setAttribute("role", "status");
    body.append(actions, status);

    const fail = (text) => {
      clearTimeout(timer);
      stop();
      closeTab(tab);
      tab = null;
      status.textContent = text;
      button.disabled = false;
    };

    button.addEventListener("click", async () => {
      if (tab) return;
      tab = openTab();
      if (!tab) {
        status.textContent = TEXT.popupBlocked;
        return;
      }
      button.disabled = true;
      status.textContent = TEXT.connecting;
      try {
        const state = sameServer ? "ready" : await checkSourceWorkspace();
        if (state === "outdated") return fail(TEXT.getNewVersion);
        if (state !== "ready") return fail(TEXT.startLatest);
        const target = tab;
        const origin = service.origin;
        stop = listenTo(target, (data) => {
          if (data.type === "studio-source-ready" && !sent) {
            sent = true;
            clearTimeout(timer);
            target.postMessage({ type: "studio-source-file", file }, origin);
            dialog.close();
            timer = setTimeout(() => stop(), IMPORTED_WAIT);
          } else if (data.type === "studio-source-imported" && sent) {
            rememberFirst(data.project);
          }
        });
        target.location.href = handOverURL();
      } catch {
        return fail(TEXT.startAndAllow);
      }
      timer = setTimeout(() => fail(TEXT.readyTimeout), READY_TIMEOUT);
    });
    dialog.showModal();
    return dialog;
  }

  // ---- cloud projects ------------------------------------------------------

  function cloudPath(project, what, query) {
    const search = query ? "?" + new URLSearchParams(query) : "";
    return "/source-projects/" + encodeURIComponent(String(project.id)) + "/" + what + search;
  }

  function resourceList(manifest) {
    const resources = manifest && manifest.resources;
    return resources && typeof resources === "object" && !Array.isArray(resources) ? Object.keys(resources) : [];
  }

  async function cloudProjectFiles(project) {
    let manifest = null;
    try {
      const response = await fetch(cloudPath(project, "download", { mode: "manifest" }), { cache: "no-store" });
      const type = response.headers.get("content-type") || "";
      if (response.ok && /^application\/json\b/i.test(type)) {
        const reply = await response.json();
        if (reply && typeof reply === "object" && !Array.isArray(reply)) manifest = reply;
      }
    } catch {
      manifest = null;
    }
    let response;
    try {
      const query = manifest ? { revision: String(manifest.revision ?? "") } : null;
      response = await fetch(cloudPath(project, "download", query), { cache: "no-store" });
    } catch {
      throw new Error(TEXT.cloudDownload);
    }
    const type = response.headers.get("content-type") || "";
    if (!response.ok || !/^application\/zip\b/i.test(type)) throw new Error(TEXT.cloudDownload);
    let blob;
    try {
      blob = await response.blob();
    } catch {
      throw new Error(TEXT.cloudDownload);
    }
    const name = (typeof project.name === "string" && project.name ? project.name : String(project.id)) + ".zip";
    const file = new File([blob], name, { type: "application/zip" });
    return { file, manifest, revision: response.headers.get("x-studio-revision") || "" };
  }

  // One resource range as an ArrayBuffer; exact or an error.
  async function resourceRange(project, manifest, path, offset) {
    const entry = manifest.resources[path];
    const size = entry && entry.size;
    const end = Math.min(offset + CHUNK_BYTES, size) - 1;
    let bytes;
    try {
      const query = { revision: String(manifest.revision ?? ""), path };
      const response = await read(cloudPath(project, "resource", query), { timeout: RESOURCE_TIMEOUT, headers: { Range: `bytes=${offset}-${end}` } });
      if (response.status !== 206 || response.headers.get("content-range") !== `bytes ${offset}-${end}/${size}`) {
        throw new Error(TEXT.interrupted);
      }
      bytes = await response.arrayBuffer();
    } catch {
      throw new Error(TEXT.interrupted);
    }
    if (bytes.byteLength !== end - offset + 1) throw new Error(TEXT.interrupted);
    return bytes;
  }

  function forwardCloudProject(target, origin, project, file, manifest) {
    const message = {
      type: "studio-source-file", file, board: project.board ?? "", cloudProjectId: project.id, manifest: manifest ?? null,
    };
    if (resourceList(manifest).length === 0) {
      target.postMessage(message, origin);
      return;
    }
    const channel = new MessageChannel();
    const port = channel.port1;
    port.onmessage = async (event) => {
      const data = event.data;
      if (!data || typeof data !== "object") return;
      if (data.done) {
        port.close();
        return;
      }
      const path = data.path;
      const offset = data.offset;
      const entry = typeof path === "string" && Object.hasOwn(manifest.resources, path) ? manifest.resources[path] : null;
      const size = entry && Number.isSafeInteger(entry.size) ? entry.size : 0;
      if (!entry || !Number.isSafeInteger(offset) || offset < 0 || offset >= size) {
        port.postMessage({ error: TEXT.badPosition });
        return;
      }
      try {
        const bytes = await resourceRange(project, manifest, path, offset);
        port.postMessage({ bytes }, [bytes]);
      } catch (error) {
        port.postMessage({ error: error.message || TEXT.interrupted });
      }
    };
    target.postMessage(message, origin, [channel.port2]);
  }

  // Downloads a cloud project and hands it to a new workspace tab; answers
  // the imported project {id, name, updated}, or null when nothing opened
  // (the connection dialog is shown, or the tab was closed).
  async function openCloudProject(project, retry) {
    const tab = openTab();
    if (!tab) throw new Error(TEXT.popupBlocked);
    const state = sameServer ? "ready" : await checkSourceWorkspace();
    if (state !== "ready") {
      closeTab(tab);
      offerDownload(state, retry);
      return null;
    }
    let files;
    try {
      files = await cloudProjectFiles(project);
    } catch (error) {
      closeTab(tab);
      throw error;
    }
    if (tab.closed) return null;
    const origin = service.origin;
    const external = resourceList(files.manifest).length > 0;
    return new Promise((resolve, reject) => {
      let timer = null;
      let forwarded = false;
      // A failure the tab reported leaves the tab open: it shows the
      // failure itself. Time limits and refusals here close it.
      const finish = (error, result, { keepTab = false } = {}) => {
        clearTimeout(timer);
        stop();
        if (error) {
          if (!keepTab) closeTab(tab);
          reject(error);
        } else {
          resolve(result);
        }
      };
      const limit = (ms, text) => {
        clearTimeout(timer);
        timer = setTimeout(() => finish(new Error(text)), ms);
      };
      const stop = listenTo(tab, (data) => {
        if (data.type === "studio-source-ready") {
          if (forwarded) return;
          forwarded = true;
          if (external && data.externalResources !== true) return finish(new Error(TEXT.needsUpdate));
          try {
            forwardCloudProject(tab, origin, project, files.file, files.manifest);
          } catch (error) {
            finish(error);
          }
        } else if (data.type === "studio-resource-progress") {
          limit(PROGRESS_TIMEOUT, TEXT.progressTimeout);
        } else if (data.type === "studio-source-imported") {
          finish(null, data.project ?? null);
        } else if (data.type === "studio-source-error") {
          finish(new Error(typeof data.message === "string" && data.message ? data.message : TEXT.cloudDownload), null, { keepTab: true });
        }
      });
      limit(FIRST_PROGRESS_TIMEOUT, TEXT.firstTimeout);
      tab.location.href = handOverURL();
    });
  }

  const StudioSourceImport = {
    isSourceZip,
    readWdxDictionary,
    open,
    openProject,
    openCloudProject,
    cloudProjectFiles,
    forwardCloudProject,
    sameServer,
    mac,
    workspaceURL,
    listProjects,
    rememberProjects,
    deleteProject,
    syncProjects,
    checkSourceWorkspace,
    helperDownload,
    helperLauncher,
    helperRelease,
    helperLabel,
    get runningVersion() {
      return service.version;
    },
  };
  globalThis.StudioSourceImport = StudioSourceImport;
})();
