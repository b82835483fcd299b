// The local workspace page: the projects stored by this service, import,
// AI source drafts under review, the running simulator and the
// serial-screen dock. Every request goes to the page's own origin, the only
// one the service takes changes from.
//
// Sections: request and texts, shell, preview, dock. The shell drives the
// runtime panels only through `panels` (reset, start, release), so another
// panel joins by adding one entry there.
//
// One rule holds throughout: opening another project or draft, or
// restarting the simulator, increments `shell.generation`; every
// asynchronous continuation compares the value it started with and drops
// its result when it changed. Outside text (names, summaries, log lines,
// messages) only ever reaches the page as text, never as markup.
(function () {
  "use strict";

  // ---------------------------------------------------------------------
  // Request and texts
  // ---------------------------------------------------------------------

  const TEXT = Object.freeze({
    unavailable: "本机源码工作区暂不可用。",
    openLocally: "请通过本机 Studio 打开源码工作区。",
    importFailed: "工程导入失败。",
    tooLarge: "源码工程文件不能超过 23 MB。",
    readFailed: "文件读取失败。",
    draftApplied: "已应用 MCP 源码草稿",
    draftPending: "MCP 源码草稿待审核",
    draftRejected: "此源码草稿已拒绝",
    draftPlaceholder: "应用源码草稿后自动运行。",
    mcpFailed: "无法读取本机 MCP 配置。",
    mcpCopied: "已复制。将配置添加到本机 AI 后，可以让 AI 运行工程并读取日志。",
    mcpManual: "请按 Ctrl+C 或 ⌘C 复制已选中的配置。",
    mcpLabel: "本机 MCP 配置",
    phases: { idle: "待运行", packing: "正在打包", running: "运行中", finished: "已结束", failed: "运行失败", stopped: "已停止" },
    disconnected: "连接中断，正在重连",
    exchangeDisconnected: "模拟器连接中断，正在重连。",
    runSwitched: "模拟器运行已切换。",
    runEnded: "模拟器已结束。",
    runFailed: "运行失败，请查看模拟器日志。",
    emptyRunning: "程序运行中，暂无 UI 画面。",
    emptyFinished: "程序已结束，未生成 UI 画面。",
    emptyStopped: "模拟器已停止。",
    emptyStarting: "正在启动模拟器…",
    frameFormat: "模拟器画面格式无效。",
    frameSize: "模拟器画面尺寸无效。",
    inputRefused: "模拟器未接收输入。",
    exchangeNotReady: "请先运行支持串口屏联调的模拟器。",
    exchangeBusy: "模拟器通信正忙或已停止。",
    exchangeRefused: "模拟器未接收指令。",
    exchangeTimeout: "模拟器未返回匹配的应答，请查看模拟器日志。",
    resourceProgress: (done, total) => "正在准备模拟器资源 " + done + " / " + total + " MiB",
    resourceTimeout: "资源下载超时，请重新打开项目继续。",
    resourceWriteFailed: "写入资源失败，请重新打开项目继续。",
  });

  const MAX_SOURCE_FILE = 24117248;
  const TIMEOUTS = { status: 5000, "preview/frame": 2500 };
  // A reply without content (204): for `preview/frame`, no newer frame.
  const NO_CONTENT = Object.freeze({ noContent: true });

  // `network` is true when no HTTP reply arrived at all (the service is
  // gone, or the request timed out); `status` is the HTTP status otherwise.
  class RequestError extends Error {
    constructor(message, { status = 0, network = false } = {}) {
      super(message);
      this.status = status;
      this.network = network;
    }
  }

  async function post(path, body, { timeout = 0, keepalive = false, headers = { "content-type": "application/json" } } = {}) {
    const controller = timeout ? new AbortController() : null;
    const timer = controller ? setTimeout(() => controller.abort(), timeout) : null;
    try {
      const response = await fetch(path, {
        method: "POST", headers, body, keepalive, cache: "no-store", signal: controller ? controller.signal : undefined,
      });
      return { response, timer };
    } catch (error) {
      if (timer) clearTimeout(timer);
      throw new RequestError(TEXT.unavailable, { network: true });
    }
  }

  async function replyError(response, fallback) {
    let message = "";
    try {
      const reply = await response.json();
      if (reply && typeof reply.error === "string") message = reply.error;
    } catch {
      // not JSON: the fallback text
    }
    return message || fallback;
  }

  // POST /api/source-workspace/<action>: JSON in; JSON, a blob (binary) or
  // NO_CONTENT out. Errors carry the reply's "error", followed by the action
  // and status except for the "flash/" and "preview/" actions.
  async function api(action, body = {}, binary = false, { keepalive = false } = {}) {
    const { response, timer } = await post("/api/source-workspace/" + action, JSON.stringify(body),
      { timeout: TIMEOUTS[action] || 0, keepalive });
    try {
      if (response.status === 204) return NO_CONTENT;
      if (!response.ok) {
        let message = await replyError(response, TEXT.unavailable);
        if (!action.startsWith("flash/") && !action.startsWith("preview/")) {
          message += "（" + action + " / HTTP " + response.status + "）";
        }
        throw new RequestError(message, { status: response.status });
      }
      return binary ? await response.blob() : await response.json();
    } catch (error) {
      if (error instanceof RequestError) throw error;
      throw new RequestError(TEXT.unavailable, { network: true });
    } finally {
      if (timer) clearTimeout(timer);
    }
  }

  const $ = (id) => document.getElementById(id);
  const isHex32 = (value) => typeof value === "string" && /^[0-9a-f]{32}$/.test(value);

  // Whether `element` is rendered; browsers without checkVisibility
  // (Safari before 17.4) answer from its boxes, which a hidden ancestor
  // takes away.
  function shown(element) {
    return typeof element.checkVisibility === "function" ? element.checkVisibility() : element.getClientRects().length > 0;
  }

  // `notice` is the simulator log's status line while that log is on
  // screen. Anywhere else (no project open, a draft under review, the log
  // panel collapsed) it would be set where nobody sees it, so it stands
  // under the entry until the log is shown again. A message that reports
  // progress or success (`info`) is not shown in the error colour.
  function setNotice(text, { info = false } = {}) {
    const notice = $("notice");
    if (shown($("logs"))) {
      if (notice.nextElementSibling !== $("log-warnings")) $("log-warnings").before(notice);
    } else if (notice.previousElementSibling !== $("entry")) {
      $("entry").after(notice);
    }
    notice.classList.toggle("is-info", info);
    notice.textContent = text || "";
  }

  function saveBlob(blob, name) {
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  }

  // ---------------------------------------------------------------------
  // Shell
  // ---------------------------------------------------------------------

  const shell = {
    generation: 0,
    project: null, // the open project record
    draft: null, // the draft under review, or the applied draft the project came from
    embedded: false,
    resolving: false,
  };

  // The runtime panels. Each entry may offer reset(project, draft) (the
  // project was opened), start(project, generation) (it may run now) and
  // release(keepalive) (the project is left; keepalive while the page is
  // going away).
  const panels = [];
  const eachPanel = (hook, ...args) => {
    for (const panel of panels) if (typeof panel[hook] === "function") panel[hook](...args);
  };

  async function loadList() {
    const version = shell.generation;
    let records;
    try {
      records = await api("list");
    } catch (error) {
      if (version === shell.generation) setNotice(error.message);
      return;
    }
    const list = $("projects");
    const buttons = (Array.isArray(records) ? records : []).filter((r) => r && isHex32(r.id)).map((record) => {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "project-item";
      button.textContent = typeof record.name === "string" ? record.name : record.id;
      button.dataset.id = record.id;
      if (shell.project && shell.project.id === record.id) button.setAttribute("aria-current", "true");
      button.addEventListener("click", () => openProject(record.id).catch((error) => setNotice(error.message)));
      return button;
    });
    list.replaceChildren(...buttons);
  }

  function markCurrent() {
    for (const button of $("projects").querySelectorAll("button[data-id]")) {
      if (shell.project && button.dataset.id === shell.project.id) button.setAttribute("aria-current", "true");
      else button.removeAttribute("aria-current");
    }
  }

  function rewriteAddress(key, id) {
    const url = new URL(location.href);
    if (!shell.embedded) url.searchParams.delete("from");
    url.searchParams.delete("project");
    url.searchParams.delete("draft");
    url.searchParams.set(key, id);
    history.replaceState(history.state, "", url);
  }

  // Leaves whatever was open: a new generation, the panels released.
  function leave() {
    shell.generation += 1;
    shell.project = null;
    dock.close(true);
    eachPanel("release", false);
    return shell.generation;
  }

  // Opens a stored project; `appliedDraft` when it comes from an applied
  // draft, `board` when an import answered one. Errors are thrown to the
  // caller; a result that arrives after another open is dropped.
  async function openProject(id, appliedDraft = null, board = undefined) {
    const version = leave();
    const record = await api("open", { id });
    if (version !== shell.generation) return;
    shell.project = board === undefined ? record : { ...record, board };
    shell.draft = appliedDraft;
    dock.readDictionary(version, shell.project);
    $("draft-review").hidden = true;
    $("runtime").hidden = false;
    $("workspace-log-tabs").hidden = false;
    setNotice("");
    $("project-title").textContent = typeof record.name === "string" ? record.name : record.id;
    $("entry").textContent = appliedDraft ? TEXT.draftApplied : "";
    eachPanel("reset", shell.project, appliedDraft);
    rewriteAddress(appliedDraft ? "draft" : "project", appliedDraft ? appliedDraft.id : record.id);
    markCurrent();
    loadList();
    eachPanel("start", shell.project, version);
  }

  async function openDraft(id) {
    const version = leave();
    const draft = await api("draft/open", { id });
    if (version !== shell.generation) return;
    if (draft.status === "applied" && draft.project && isHex32(draft.project.id)) {
      await openProject(draft.project.id, draft);
      return;
    }
    shell.project = null;
    shell.draft = draft;
    const pending = draft.status === "pending";
    eachPanel("reset", null, draft);
    $("runtime").hidden = false;
    $("workspace-log-tabs").hidden = true;
    preview.showDraftPlaceholder();
    setNotice("");
    const projectName = draft.project && typeof draft.project.name === "string" ? draft.project.name : "";
    $("project-title").textContent = projectName;
    $("entry").textContent = pending ? TEXT.draftPending : TEXT.draftRejected;
    $("draft-summary").textContent = typeof draft.summary === "string" ? draft.summary : "";
    $("draft-apply").hidden = !pending;
    $("draft-reject").hidden = !pending;
    $("draft-review").hidden = false;
    rewriteAddress("draft", draft.id);
    markCurrent();
    loadList();
  }

  async function resolveDraft(status) {
    const draft = shell.draft;
    if (shell.resolving || !draft) return;
    shell.resolving = true;
    const buttons = [$("draft-apply"), $("draft-reject")];
    for (const button of buttons) button.disabled = true;
    try {
      await api("draft/resolve", { id: draft.id, revision: draft.revision, status });
      await openDraft(draft.id);
    } catch (error) {
      setNotice(error.message);
    } finally {
      shell.resolving = false;
      for (const button of buttons) button.disabled = false;
    }
  }

  async function downloadDraft() {
    const draft = shell.draft;
    if (!draft) return;
    try {
      const blob = await api("draft/archive", { id: draft.id }, true);
      const name = (draft.project && typeof draft.project.name === "string" && draft.project.name) || draft.id;
      saveBlob(blob, /\.zip$/i.test(name) ? name : name + ".zip");
    } catch (error) {
      setNotice(error.message);
    }
  }

  function readBase64(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const text = String(reader.result);
        resolve(text.slice(text.indexOf(",") + 1));
      };
      reader.onerror = () => reject(new Error(TEXT.readFailed));
      reader.readAsDataURL(file);
    });
  }

  // Imports one file, opens the imported project and answers its record.
  // A hand-over from the hosted Studio adds the cloud id, the resource
  // manifest and a message port that serves the resources' bytes, and a
  // progress callback for the upload.
  async function importFile(file, { board, cloudId, manifest, port, progress = () => {} } = {}) {
    let record;
    try {
      setNotice("");
      if (!(file instanceof Blob)) throw new Error(TEXT.importFailed);
      const withResources = Boolean(port) && resourcePaths(manifest).length > 0;
      const tag = withResources ? resourceTag(cloudId, manifest) : "";
      const name = typeof file.name === "string" ? file.name : "";
      if (/\.zip$/i.test(name)) {
        const { response, timer } = await post("/api/source-workspace/import", file, {
          headers: {
            "Content-Type": "application/zip",
            "X-Studio-Project-Name": encodeURIComponent(name),
            "X-Studio-Project-Board": encodeURIComponent(board || ""),
            "X-Studio-Resource-Revision": tag,
          },
        });
        if (timer) clearTimeout(timer);
        if (!response.ok) throw new Error(await replyError(response, TEXT.importFailed));
        record = await response.json();
      } else {
        if (file.size > MAX_SOURCE_FILE) throw new Error(TEXT.tooLarge);
        const data = await readBase64(file);
        record = await api("import", { name, data, board });
      }
      if (withResources) await uploadResources(record, manifest, port, progress);
    } finally {
      if (port) {
        port.postMessage({ done: true });
        port.close();
      }
    }
    if (isHex32(cloudId)) {
      hosted.cloud = {
        cloudId, localId: record.id, revision: String(manifest && manifest.revision != null ? manifest.revision : ""),
        external: resourcePaths(manifest).some((path) => path.startsWith("resources/")),
      };
    }
    await openProject(record.id, null, record.board);
    return record;
  }

  async function copyMcpConfig() {
    try {
      const { response, timer } = await post("/api/mcp/config", "{}");
      if (timer) clearTimeout(timer);
      if (!response.ok) throw new Error(TEXT.mcpFailed);
      const config = await response.json();
      const servers = (config && config.mcpServers) || {};
      const entry = servers.quelorstudio;
      delete servers.quelorstudio;
      servers["quelorstudio-local"] = entry;
      config.mcpServers = servers;
      const copied = await StudioLogControls.copyText(JSON.stringify(config, null, 2), $("entry").parentElement, TEXT.mcpLabel);
      setNotice(copied ? TEXT.mcpCopied : TEXT.mcpManual, { info: true });
    } catch (error) {
      setNotice(error instanceof RequestError ? TEXT.mcpFailed : error.message || TEXT.mcpFailed);
    }
  }

  function wireShell() {
    $("projects").setAttribute("aria-live", "polite");
    $("archive").addEventListener("change", async (event) => {
      const input = event.target;
      const file = input.files && input.files[0];
      input.value = "";
      if (!file) return;
      try {
        await importFile(file);
      } catch (error) {
        setNotice(error.message);
      }
    });
    $("draft-apply").addEventListener("click", () => resolveDraft("applied"));
    $("draft-reject").addEventListener("click", () => resolveDraft("rejected"));
    $("draft-archive").addEventListener("click", downloadDraft);
    $("copy-mcp").addEventListener("click", copyMcpConfig);
    window.addEventListener("pagehide", () => {
      dock.close(true);
      eachPanel("release", true);
    });
    window.addEventListener("pageshow", (event) => {
      if (!event.persisted) return;
      const draft = shell.draft;
      if (shell.project) openProject(shell.project.id, draft && draft.status === "applied" ? draft : null).catch((e) => setNotice(e.message));
      else if (draft) openDraft(draft.id).catch((e) => setNotice(e.message));
    });
  }

  function localHost() {
    return (location.hostname === "127.0.0.1" || location.hostname === "localhost") &&
      (location.protocol === "http:" || location.protocol === "https:");
  }

  function startUp() {
    preview.install();
    dock.install();
    device.install();
    if (!localHost()) {
      $("archive").disabled = true;
      $("entry").textContent = TEXT.openLocally;
      $("copy-mcp").hidden = true;
      return;
    }
    wireShell();
    const query = new URLSearchParams(location.search);
    shell.embedded = query.get("embed") === "1" && window.parent !== window;
    document.body.classList.toggle("workspace-embedded", shell.embedded);
    hosted.sourceOrigin = query.get("from") || "";
    hosted.sender = shell.embedded ? window.parent : window.opener;
    hosted.trusted = Boolean(hosted.sender) && trustedOrigins().includes(hosted.sourceOrigin);
    const draft = query.get("draft");
    const project = query.get("project");
    const action = query.get("action");
    if (action === "archive") {
      if (hosted.trusted && shell.embedded) sendArchive(project);
      return;
    }
    if (hosted.trusted) {
      if (shell.embedded) listenEmbedded();
      if (action === "projects") {
        sendProjects();
        return;
      }
      if (!project) listenForFile();
      tell("studio-source-ready", { deviceRunLogs: true, wdxDock: true, externalResources: true });
    }
    const shown = (error) => setNotice(error.message);
    if (draft) {
      openDraft(draft).catch(shown);
    } else if (project) {
      openProject(project).then(() => {
        if (shell.embedded && shell.project && shell.project.id === project) tell("studio-workspace-opened");
      }, (error) => {
        shown(error);
        if (shell.embedded) tell("studio-source-error", { message: error.message });
      });
    } else {
      loadList();
    }
  }

  // ---------------------------------------------------------------------
  // The hosted Studio: the trusted sender, its messages, and the upload of
  // resources it serves over a message port
  // ---------------------------------------------------------------------

  // The hosted Studio web UI and its local development hosts; the service's
  // constants and source-import.js hold the same list.
  const HOSTED_ORIGIN = "https://studio.quelor.example";
  const DEVELOPMENT_ORIGINS = ["http://127.0.0.1:18766", "http://localhost:18766", "http://127.0.0.1:19066"];
  const MIB = 1048576;
  const CHUNK_WAIT = 70000;

  const hosted = {
    sourceOrigin: "", // the query's "from"
    sender: null, // the parent (embedded) or the opener, kept after the opener link is cut
    trusted: false,
    cloud: null, // {cloudId, localId, external, revision} of the last cloud import
  };

  const trustedOrigins = () => [location.origin, HOSTED_ORIGIN, ...DEVELOPMENT_ORIGINS];

  // Posts to the trusted sender, at its origin only.
  function tell(type, fields = {}) {
    if (!hosted.trusted) return;
    try {
      hosted.sender.postMessage({ type, ...fields }, hosted.sourceOrigin);
    } catch {
      // the sender went away
    }
  }

  // Messages of the trusted sender at its origin; `handle(data, event,
  // stop)`.
  function listenToSender(handle) {
    const listener = (event) => {
      if (event.source !== hosted.sender || event.origin !== hosted.sourceOrigin) return;
      const data = event.data;
      if (!data || typeof data !== "object" || typeof data.type !== "string") return;
      handle(data, event, () => window.removeEventListener("message", listener));
    };
    window.addEventListener("message", listener);
  }

  function listenEmbedded() {
    listenToSender((data) => {
      if (data.type === "studio-flash-open") {
        if (typeof download.open === "function") download.open();
      } else if (data.type === "studio-wdx-dock") {
        dock.open(data.dictionary);
      } else if (data.type === "studio-device-run-logs") {
        device.showRun(data.message, data.logs);
      }
    });
  }

  async function sendArchive(id) {
    try {
      tell("studio-source-archive", { blob: await api("archive", { id }, true) });
    } catch (error) {
      tell("studio-source-error", { message: error.message });
    }
  }

  async function sendProjects() {
    try {
      const records = await api("list");
      const projects = (Array.isArray(records) ? records : []).filter((r) => r && isHex32(r.id))
        .map((r) => ({ id: r.id, name: r.name, updated: r.updated }));
      tell("studio-source-projects", { projects });
    } catch (error) {
      tell("studio-source-error", { message: error.message });
    }
  }

  // The one hand-over a load accepts.
  function listenForFile() {
    listenToSender((data, event, stop) => {
      if (data.type !== "studio-source-file") return;
      stop();
      if (!shell.embedded) window.opener = null;
      const progress = (label) => {
        setNotice(label, { info: true });
        tell("studio-resource-progress", { label });
      };
      importFile(data.file, {
        board: data.board, cloudId: data.cloudProjectId, manifest: data.manifest, port: event.ports[0] || null, progress,
      }).then((record) => {
        tell("studio-source-imported", { project: { id: record.id, name: record.name, updated: record.updated } });
      }, (error) => {
        setNotice(error.message);
        tell("studio-source-error", { message: error.message });
      });
    });
  }

  function resourcePaths(manifest) {
    const resources = manifest && typeof manifest === "object" ? manifest.resources : null;
    return resources && typeof resources === "object" && !Array.isArray(resources) ? Object.keys(resources) : [];
  }

  // The import tag of a cloud revision. A header value must be visible
  // ASCII to arrive at all, and fetch trims blanks at its ends; either
  // would import the revision under another revision's id.
  function resourceTag(cloudId, manifest) {
    const value = String(cloudId ?? "") + "-" + String(manifest.revision ?? "");
    if (!/^[\x20-\x7e\t]*$/.test(value) || /^[ \t]|[ \t]$/.test(value)) throw new Error(TEXT.importFailed);
    return value;
  }

  // Asks the port for the bytes of `path` from `offset`; one question at a
  // time, answered within CHUNK_WAIT.
  function askPort(port, path, offset) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        port.onmessage = null;
        reject(new Error(TEXT.resourceTimeout));
      }, CHUNK_WAIT);
      port.onmessage = (event) => {
        clearTimeout(timer);
        port.onmessage = null;
        const data = event.data;
        if (data && typeof data === "object" && "error" in data) reject(new Error(String(data.error || TEXT.resourceWriteFailed)));
        else if (data && (data.bytes instanceof ArrayBuffer || ArrayBuffer.isView(data.bytes))) resolve(data.bytes);
        else reject(new Error(TEXT.resourceWriteFailed));
      };
      port.postMessage({ path, offset });
    });
  }

  async function sendChunk(sha256, size, offset, bytes) {
    let response;
    try {
      response = await fetch("/api/source-workspace/resources/chunk", {
        method: "POST", cache: "no-store", body: bytes,
        headers: {
          "Content-Type": "application/octet-stream", "X-Studio-Sha256": sha256, "X-Studio-Size": String(size),
          "X-Studio-Offset": String(offset),
        },
      });
    } catch {
      throw new Error(TEXT.resourceWriteFailed);
    }
    if (!response.ok) throw new Error(await replyError(response, TEXT.resourceWriteFailed));
    const reply = await response.json().catch(() => null);
    if (!reply || !Number.isSafeInteger(reply.offset) || reply.offset <= offset) throw new Error(TEXT.resourceWriteFailed);
    return reply.offset;
  }

  // Brings every resource of the manifest into the service's cache, in
  // the manifest's order, resuming where the cache stands, then attaches
  // the manifest to the imported project.
  async function uploadResources(record, manifest, port, progress) {
    const entries = resourcePaths(manifest).map((path) => [path, manifest.resources[path] || {}]);
    const sizeOf = (entry) => (Number.isSafeInteger(entry.size) && entry.size > 0 ? entry.size : 0);
    const total = Math.ceil(entries.reduce((sum, [, entry]) => sum + sizeOf(entry), 0) / MIB);
    let completed = 0;
    for (const [path, entry] of entries) {
      const size = entry.size;
      const sha256 = typeof entry.sha256 === "string" ? entry.sha256 : "";
      const status = await api("resources/status", { sha256, size });
      let offset = status && Number.isSafeInteger(status.offset) ? status.offset : -1;
      if (offset < 0) throw new Error(TEXT.resourceWriteFailed);
      while (offset < size) {
        progress(TEXT.resourceProgress(Math.floor((completed + offset) / MIB), total));
        const bytes = await askPort(port, path, offset);
        offset = await sendChunk(sha256, size, offset, bytes);
      }
      completed += sizeOf(entry);
    }
    await api("resources/attach", { id: record.id, resources: manifest.resources });
  }

  // The preview's reports to an embedding Studio.
  hosted.previewState = () => {
    if (shell.embedded && shell.project) tell("studio-preview-state", { label: $("state").textContent });
  };

  hosted.previewFrame = () => {
    if (shell.embedded && shell.project) tell("studio-preview-frame");
  };

  hosted.cloudLink = () => hosted.cloud;
  hosted.from = () => hosted.sourceOrigin;

  // ---------------------------------------------------------------------
  // Preview
  // ---------------------------------------------------------------------

  const EVENT_LINE = /\bSTUDIO_WDX_EVENT\s+(\d+)\s+([0-9A-Fa-f ]{16,3100})\s*$/;
  const READY_LINE = /\bSTUDIO_WDX_PREVIEW_READY\b/;
  const WARNING_LINE = /^(?:.*?\] )?[WE]\//;
  const errorLine = (line) => /error/i.test(line) || line.includes("失败") || / E\//.test(line);
  const FRAME_HEADER = 19;
  const MAX_FRAME_PIXELS = 2097152;
  const DRAG_DISTANCE = 5;

  const preview = {
    phase: "idle",
    runId: null,
    owner: null, // {id, token}
    snapshot: null, // {data, width, height} of a PNG, {width, height} of a frame
    loop: null, // the frame loop, or {version, run, failed: true}
    disconnected: false,
    highestEvent: -1,
    capable: false,
    pick: null,
    pending: null, // the one waiting serial-screen exchange
    firstScreen: false,
    press: null,
    inputs: Promise.resolve(),
    wheels: [],
    wheeling: false,
    log: null,
    dockBusy: false,
    dockLinked: false,
  };

  function setPhase(phase, label) {
    preview.phase = phase;
    const state = $("state");
    state.dataset.phase = label ? "packing" : phase;
    state.textContent = label || TEXT.phases[phase] || phase;
    state.hidden = false;
    $("restart-preview").hidden = !["failed", "stopped", "finished"].includes(phase) || Boolean(label);
  }

  function hideScreen() {
    $("preview-image").hidden = true;
    $("preview-canvas").hidden = true;
    $("preview-size").hidden = true;
    $("preview-help").hidden = true;
  }

  function showPlaceholder(text, error = false) {
    const empty = $("preview-empty");
    empty.textContent = text;
    empty.classList.toggle("is-error", error);
    empty.hidden = false;
  }

  function failPending(message) {
    if (preview.pending) preview.pending.finish(new Error(message));
  }

  function release(keepalive) {
    failPending(TEXT.runSwitched);
    preview.loop = null;
    preview.press = null;
    preview.wheels = [];
    if (!preview.owner) return;
    const { id, token } = preview.owner;
    preview.owner = null;
    api("preview/close", { id, preview: token }, false, { keepalive }).catch(() => {});
  }

  function reset() {
    preview.runId = null;
    preview.snapshot = null;
    preview.highestEvent = -1;
    preview.capable = false;
    preview.pick = null;
    preview.disconnected = false;
    preview.firstScreen = false;
    hideScreen();
    if (preview.log) preview.log.clear();
    setNotice("");
    setPhase("idle");
    showPlaceholder(TEXT.emptyStarting);
  }

  async function startPreview(project, version) {
    const token = crypto.randomUUID().replaceAll("-", "");
    preview.owner = { id: project.id, token };
    setNotice("");
    hideScreen();
    preview.snapshot = null;
    preview.loop = null;
    setPhase("packing");
    showPlaceholder(TEXT.emptyStarting);
    const body = { id: project.id, preview: token };
    if (shell.draft && shell.draft.status === "applied") body.draftId = shell.draft.id;
    try {
      await api("start", body);
    } catch (error) {
      if (version !== shell.generation) return;
      setNotice(error.message);
      setPhase("failed");
      showPlaceholder(error.message, true);
      return;
    }
    if (version === shell.generation) poll(project.id, version, 0);
  }

  function restart() {
    const project = shell.project;
    if (!project) return;
    release(false);
    shell.generation += 1;
    startPreview(project, shell.generation);
  }

  function loopFailed(version) {
    const loop = preview.loop;
    return Boolean(loop && loop.failed && loop.version === version && loop.run === preview.runId);
  }

  function later(fn, ms) {
    setTimeout(fn, Math.max(0, ms));
  }

  async function poll(id, version, failures) {
    const preferBinary = !loopFailed(version);
    let status;
    try {
      status = await api("status", { id, preferBinary });
    } catch {
      if (version !== shell.generation) return;
      if (failures === 0) markDisconnected();
      later(() => poll(id, version, failures + 1), Math.min(4000, 750 * (failures + 1)));
      return;
    }
    if (version !== shell.generation) return;
    renderStatus(status && typeof status === "object" ? status : {});
    // A frame loop that failed while this status was on its way stays
    // failed: the reply answered a request that still preferred records.
    const binary = preferBinary && !loopFailed(version) && status.binaryFrames === true && preview.phase === "running";
    const loop = preview.loop;
    if (binary) {
      if (!loop || loop.failed || loop.version !== version || loop.run !== preview.runId) startLoop(id, version, preview.runId);
    } else if (loop && !loop.failed) {
      preview.loop = null;
    }
    if (preview.phase !== "packing" && preview.phase !== "running") return;
    let delay;
    if (document.visibilityState === "hidden") delay = 1000;
    else if (binary) delay = preview.dockBusy || preview.pending ? 200 : 750;
    else delay = preview.phase === "running" ? 250 : 750;
    later(() => poll(id, version, 0), delay);
  }

  function markDisconnected() {
    preview.disconnected = true;
    setPhase(preview.phase, TEXT.disconnected);
    failPending(TEXT.exchangeDisconnected);
    dock.events([]);
  }

  // New serial-screen frames of the log, in order; notes the ready marker.
  function scanEvents(lines) {
    const frames = [];
    for (const line of lines) {
      if (READY_LINE.test(line)) preview.capable = true;
      const match = EVENT_LINE.exec(line);
      if (!match) continue;
      const sequence = Number(match[1]);
      if (sequence <= preview.highestEvent) continue;
      preview.highestEvent = sequence;
      frames.push(match[2].trim());
    }
    return frames;
  }

  function offerToExchange(frames) {
    for (const hex of frames) {
      const pending = preview.pending;
      if (!pending) return;
      let parsed = [];
      try {
        parsed = WDX.parser().push(WDX.fromHex(hex));
      } catch {
        parsed = [];
      }
      for (const frame of parsed) {
        const view = {
          direction: "rx", version: frame.version, command: frame.cmd, payload: WDX.hex(frame.payload),
          hex: WDX.hex(WDX.fromHex(hex)),
        };
        let accepted = false;
        try {
          accepted = Boolean(pending.matches(view));
        } catch {
          accepted = false;
        }
        if (accepted) {
          pending.finish(null, view);
          return;
        }
      }
    }
  }

  function failureText(status, lines) {
    const validation = status.validation && typeof status.validation === "object" ? status.validation : {};
    const list = (value) => (Array.isArray(value) ? value : []);
    const part = (value) => (value === undefined || value === null || value === "" ? null : String(value));
    const problems = [...list(validation.entryErrors), ...list(validation.syntaxErrors)]
      .filter((p) => p && typeof p === "object")
      .map((p) => [part(p.file), part(p.line), part(p.error)].filter((x) => x !== null).join(" · "))
      .filter(Boolean);
    if (problems.length) return problems.join("\n");
    const errors = lines.filter(errorLine).slice(-3);
    if (errors.length) return errors.join("\n");
    return $("notice").textContent || TEXT.runFailed;
  }

  function validScreen(screen) {
    return Boolean(screen && typeof screen === "object" && typeof screen.data === "string" && screen.data &&
      Number.isInteger(screen.width) && screen.width > 0 && Number.isInteger(screen.height) && screen.height > 0);
  }

  function renderStatus(status) {
    preview.disconnected = false;
    const phase = Object.hasOwn(TEXT.phases, status.phase) ? status.phase : "failed";
    const runId = typeof status.runId === "string" ? status.runId : null;
    if (Array.isArray(status.wdxPick)) preview.pick = status.wdxPick;
    if (runId !== preview.runId) {
      failPending(TEXT.runSwitched);
      preview.runId = runId;
      preview.highestEvent = -1;
      preview.capable = false;
      preview.firstScreen = false;
    }
    const lines = Array.isArray(status.logs) ? status.logs.map(String) : [];
    const frames = scanEvents(lines);
    if (phase !== "running") failPending(TEXT.runEnded);
    setPhase(phase);
    hosted.previewState();
    dock.events(frames);
    offerToExchange(frames);
    const hasScreen = Boolean(preview.snapshot) || validScreen(status.screen);
    if (phase === "failed") setNotice(failureText(status, lines));
    if (validScreen(status.screen)) showPng(status.screen);
    $("preview-help").hidden = !hasScreen;
    $("preview-size").hidden = !hasScreen;
    if (hasScreen) {
      $("preview-size").textContent = preview.snapshot.width + " × " + preview.snapshot.height;
      $("preview-empty").hidden = true;
    } else {
      const texts = { failed: null, running: TEXT.emptyRunning, finished: TEXT.emptyFinished, stopped: TEXT.emptyStopped };
      if (phase === "failed") showPlaceholder($("notice").textContent, true);
      else showPlaceholder(texts[phase] || TEXT.emptyStarting);
    }
    if (preview.log) preview.log.update(lines.join("\n"));
  }

  function showPng(screen) {
    const old = preview.snapshot;
    if (old && old.data === screen.data && old.width === screen.width && old.height === screen.height) return;
    preview.snapshot = { data: screen.data, width: screen.width, height: screen.height };
    const image = $("preview-image");
    image.src = "data:image/png;base64," + screen.data;
    image.width = screen.width;
    image.height = screen.height;
    image.hidden = false;
    $("preview-canvas").hidden = true;
    screenShown();
  }

  // The first screen of a run is announced once.
  function screenShown() {
    if (preview.firstScreen) return;
    preview.firstScreen = true;
    hosted.previewFrame();
  }

  function paintLogs(text) {
    const view = $("logs");
    const following = view.scrollHeight - view.scrollTop - view.clientHeight <= 30;
    view.textContent = text;
    const warnings = text ? text.split("\n").filter((line) => WARNING_LINE.test(line)) : [];
    $("log-warnings").textContent = warnings.join("\n");
    $("log-warnings").hidden = warnings.length === 0;
    if (following) view.scrollTop = view.scrollHeight;
  }

  // Frame loop ------------------------------------------------------------

  function startLoop(id, version, run) {
    const loop = { id, version, run, sequence: null, image: null, failures: 0 };
    preview.loop = loop;
    frameStep(loop);
  }

  function loopCurrent(loop) {
    return preview.loop === loop && loop.version === shell.generation && loop.run === preview.runId &&
      preview.phase === "running";
  }

  async function frameStep(loop) {
    if (!loopCurrent(loop)) return;
    const visible = document.visibilityState !== "hidden";
    const began = performance.now();
    if (visible) {
      try {
        const reply = await api("preview/frame", { id: loop.id, runId: loop.run, sequence: loop.sequence }, true);
        if (!loopCurrent(loop)) return;
        if (reply !== NO_CONTENT) paintFrame(loop, await reply.arrayBuffer());
        loop.failures = 0;
      } catch {
        if (!loopCurrent(loop)) return;
        loop.failures += 1;
        if (loop.failures >= 3) preview.loop = { version: loop.version, run: loop.run, failed: true };
        else later(() => frameStep(loop), 300);
        return;
      }
    }
    later(() => frameStep(loop), visible ? 1000 / 60 - (performance.now() - began) : 1000);
  }

  // Checks a PCF2 record; answers {sequence, width, height, pixels}.
  function readFrame(buffer) {
    const view = new DataView(buffer);
    const magic = buffer.byteLength >= 4 ? String.fromCharCode(...new Uint8Array(buffer, 0, 4)) : "";
    if (buffer.byteLength < FRAME_HEADER || magic !== "PCF2" || view.getUint8(12) !== 1) throw new Error(TEXT.frameFormat);
    const width = view.getUint16(8, true);
    const height = view.getUint16(10, true);
    const stride = view.getUint16(13, true);
    const size = view.getUint32(15, true);
    if (!width || !height || size > MAX_FRAME_PIXELS || size !== width * height * 2 || stride !== width * 2 ||
        buffer.byteLength !== FRAME_HEADER + size) {
      throw new Error(TEXT.frameSize);
    }
    return { sequence: view.getUint32(4, true), width, height, pixels: new Uint8Array(buffer, FRAME_HEADER, size) };
  }

  function paintFrame(loop, buffer) {
    const frame = readFrame(buffer);
    const canvas = $("preview-canvas");
    if (canvas.width !== frame.width || canvas.height !== frame.height) {
      canvas.width = frame.width;
      canvas.height = frame.height;
    }
    const context = canvas.getContext("2d");
    if (!loop.image || loop.image.width !== frame.width || loop.image.height !== frame.height) {
      loop.image = context.createImageData(frame.width, frame.height);
    }
    const out = loop.image.data;
    const pixels = frame.pixels;
    for (let i = 0, o = 0; i < pixels.length; i += 2, o += 4) {
      const value = pixels[i] | (pixels[i + 1] << 8);
      const r = value >> 11;
      const g = (value >> 5) & 0x3f;
      const b = value & 0x1f;
      out[o] = (r << 3) | (r >> 2);
      out[o + 1] = (g << 2) | (g >> 4);
      out[o + 2] = (b << 3) | (b >> 2);
      out[o + 3] = 255;
    }
    context.putImageData(loop.image, 0, 0);
    loop.sequence = frame.sequence;
    preview.snapshot = { width: frame.width, height: frame.height };
    screenShown();
    canvas.hidden = false;
    $("preview-image").hidden = true;
    $("preview-empty").hidden = true;
    $("preview-size").textContent = frame.width + " × " + frame.height;
    $("preview-size").hidden = false;
    $("preview-help").hidden = false;
  }

  // Pointer and wheel -----------------------------------------------------

  function inputReady() {
    return Boolean(preview.snapshot) && !preview.disconnected && preview.phase === "running";
  }

  function screenElement() {
    const canvas = $("preview-canvas");
    return canvas.hidden ? $("preview-image") : canvas;
  }

  function screenPoint(event) {
    const box = screenElement().getBoundingClientRect();
    const { width, height } = preview.snapshot;
    const clamp = (v, max) => Math.min(max - 1, Math.max(0, v));
    return {
      x: clamp(Math.floor(((event.clientX - box.left) * width) / (box.width || 1)), width),
      y: clamp(Math.floor(((event.clientY - box.top) * height) / (box.height || 1)), height),
    };
  }

  // Inputs go out one at a time, in order; each is dropped when, at its
  // turn, the page moved on.
  function sendInput(action, body) {
    const version = shell.generation;
    const run = preview.runId;
    const id = shell.project && shell.project.id;
    const step = preview.inputs.then(async () => {
      if (version !== shell.generation || run !== preview.runId || preview.disconnected || preview.phase !== "running") return;
      try {
        const reply = await api(action, { id, runId: run, ...body });
        if (!reply || reply.ok !== true) throw new Error(TEXT.inputRefused);
      } catch (error) {
        if (version === shell.generation) setNotice(error.message);
      }
    });
    preview.inputs = step;
    return step;
  }

  function onPointerDown(event) {
    if (!event.isPrimary || event.button !== 0 || !inputReady() || preview.press) return;
    if (preview.dockLinked && preview.dockBusy) return;
    event.preventDefault();
    $("simulator-frame").setPointerCapture(event.pointerId);
    preview.press = {
      pointerId: event.pointerId, run: preview.runId, start: screenPoint(event),
      pageX: event.pageX, pageY: event.pageY, drag: false,
    };
  }

  function onPointerMove(event) {
    const press = preview.press;
    if (!press || press.pointerId !== event.pointerId || press.drag) return;
    if (Math.hypot(event.pageX - press.pageX, event.pageY - press.pageY) >= DRAG_DISTANCE) press.drag = true;
  }

  function onPointerUp(event) {
    const press = preview.press;
    if (!press || press.pointerId !== event.pointerId) return;
    preview.press = null;
    if (!inputReady() || press.run !== preview.runId) return;
    const end = screenPoint(event);
    if (!press.drag) {
      const screen = { width: preview.snapshot.width, height: preview.snapshot.height };
      if (dock.shown() && dock.pick(preview.pick, end, screen)) return;
      sendInput("click", { x: end.x, y: end.y });
    } else if (end.x !== press.start.x || end.y !== press.start.y) {
      sendInput("drag", { fromX: press.start.x, fromY: press.start.y, x: end.x, y: end.y });
    }
  }

  function forgetPress(event) {
    if (preview.press && preview.press.pointerId === event.pointerId) preview.press = null;
  }

  function onWheel(event) {
    if (event.ctrlKey) return;
    event.preventDefault();
    if (!inputReady() || !preview.runId || preview.press) return;
    const horizontal = Math.abs(event.deltaX) > Math.abs(event.deltaY);
    const box = screenElement().getBoundingClientRect();
    const shown = horizontal ? box.width : box.height;
    const natural = horizontal ? preview.snapshot.width : preview.snapshot.height;
    let delta = horizontal ? event.deltaX : event.deltaY;
    if (event.deltaMode === 1) delta *= 16;
    else if (event.deltaMode === 2) delta *= shown;
    delta *= natural / (shown || 1);
    const axis = horizontal ? "x" : "y";
    const point = screenPoint(event);
    const last = preview.wheels[preview.wheels.length - 1];
    if (last && last.run === preview.runId && last.axis === axis) {
      last.delta += delta;
      last.point = point;
    } else {
      preview.wheels.push({ run: preview.runId, axis, delta, point, size: natural });
    }
    workWheels();
  }

  async function workWheels() {
    if (preview.wheeling) return;
    preview.wheeling = true;
    try {
      while (preview.wheels.length) {
        const wheel = preview.wheels.shift();
        if (wheel.run !== preview.runId) continue;
        const direction = Math.sign(wheel.delta);
        const length = Math.min(220, Math.max(18, Math.round(Math.abs(wheel.delta))));
        const start = wheel.point[wheel.axis];
        const end = Math.min(wheel.size - 1, Math.max(0, start - direction * length));
        if (!direction || Math.abs(end - start) < 8) continue;
        const to = { ...wheel.point, [wheel.axis]: end };
        await sendInput("drag", { fromX: wheel.point.x, fromY: wheel.point.y, x: to.x, y: to.y });
      }
    } finally {
      preview.wheeling = false;
    }
  }

  // Serial-screen exchange --------------------------------------------------

  function simulatorReady() {
    return !preview.disconnected && preview.capable && Boolean(preview.runId) && preview.phase === "running" &&
      Boolean(preview.owner);
  }

  function exchangeSimulator(hex, matches, valid) {
    if (!shell.project || !simulatorReady()) return Promise.reject(new Error(TEXT.exchangeNotReady));
    if (preview.pending || (typeof valid === "function" && !valid())) return Promise.reject(new Error(TEXT.exchangeBusy));
    return new Promise((resolve, reject) => {
      const pending = {
        matches: typeof matches === "function" ? matches : () => true,
        finish(error, view) {
          if (preview.pending !== pending) return;
          preview.pending = null;
          clearTimeout(pending.timer);
          if (error) reject(error);
          else resolve(view);
        },
      };
      pending.timer = setTimeout(() => pending.finish(new Error(TEXT.exchangeTimeout)), 3500);
      preview.pending = pending;
      const { id, token } = preview.owner;
      api("preview/wdx", { id, runId: preview.runId, preview: token, frame: String(hex) }).then(
        (reply) => {
          if (!reply || reply.ok !== true) pending.finish(new Error(TEXT.exchangeRefused));
        },
        () => pending.finish(new Error(TEXT.exchangeRefused)));
    });
  }

  preview.install = function () {
    if (typeof StudioLogControls === "object" && StudioLogControls) {
      preview.log = StudioLogControls.mount($("logs"), paintLogs, { clearable: true });
    }
    const frame = $("simulator-frame");
    frame.addEventListener("pointerdown", onPointerDown);
    frame.addEventListener("pointermove", onPointerMove);
    frame.addEventListener("pointerup", onPointerUp);
    frame.addEventListener("pointercancel", forgetPress);
    frame.addEventListener("lostpointercapture", forgetPress);
    frame.addEventListener("wheel", onWheel, { passive: false });
    $("restart-preview").addEventListener("click", restart);
  };

  preview.showDraftPlaceholder = function () {
    hideScreen();
    $("state").hidden = true;
    $("restart-preview").hidden = true;
    showPlaceholder(TEXT.draftPlaceholder);
  };

  panels.push({ reset, start: startPreview, release });

  // ---------------------------------------------------------------------
  // Dock
  // ---------------------------------------------------------------------

  const DOCK_MIN = 320;
  const DOCK_ROOM = 380;

  const dock = {
    handle: null,
    dictionary: null,
    width: null,
  };

  function dockTools() {
    return typeof StudioWdxSerial === "object" && StudioWdxSerial && typeof StudioWdxSerial.open === "function" &&
      typeof WDX === "object" && WDX !== null;
  }

  function usableDictionary(dictionary) {
    return Boolean(dictionary && typeof dictionary === "object" && Array.isArray(dictionary.variables) &&
      Array.isArray(dictionary.pages));
  }

  dock.shown = () => !$("wdx-dock").hidden;

  dock.events = (frames) => {
    if (dock.handle) dock.handle.simulatorEvents(frames);
  };

  dock.pick = (mapping, point, screen) => Boolean(dock.handle && dock.handle.pickVariable(mapping, point, screen));

  dock.open = (dictionary) => {
    if (!shell.project || !usableDictionary(dictionary) || !dockTools()) return;
    if (!dock.handle) {
      dock.handle = StudioWdxSerial.open(dictionary, "", {
        panel: $("wdx-dock"),
        close: () => dock.close(false),
        preview: true,
        exchangeSimulator,
        simulatorReady,
        state: (linked, busy) => {
          preview.dockLinked = Boolean(linked);
          preview.dockBusy = Boolean(busy);
        },
      });
    }
    $("wdx-dock").hidden = false;
    $("mcu-resize").hidden = false;
    $("runtime").classList.add("wdx-open");
    applyDockWidth();
  };

  // Hides the dock; `forGood` (another project, leaving the page) destroys
  // it, otherwise it only drops its connection.
  dock.close = (forGood) => {
    $("wdx-dock").hidden = true;
    $("mcu-resize").hidden = true;
    $("runtime").classList.remove("wdx-open");
    const handle = dock.handle;
    if (forGood) {
      dock.handle = null;
      dock.dictionary = null;
      $("open-wdx-dock").hidden = true;
      preview.dockLinked = false;
      preview.dockBusy = false;
      if (handle) handle.destroy();
    } else if (handle) {
      handle.release();
    }
  };

  dock.readDictionary = async (version, project) => {
    if (typeof StudioSourceImport !== "object" || !StudioSourceImport) return;
    try {
      const blob = await api("archive", { id: project.id }, true);
      if (version !== shell.generation) return;
      const dictionary = await StudioSourceImport.readWdxDictionary(blob);
      if (version !== shell.generation || !usableDictionary(dictionary) || !dockTools()) return;
      dock.dictionary = { ...dictionary, projectName: project.name };
      $("open-wdx-dock").hidden = false;
      dock.open(dock.dictionary);
    } catch {
      // no dictionary: no dock
    }
  };

  function dockBounds() {
    const grid = $("runtime").getBoundingClientRect().width;
    return { min: DOCK_MIN, max: Math.max(DOCK_MIN, Math.floor(grid - DOCK_ROOM)) };
  }

  function applyDockWidth() {
    const grid = $("runtime");
    if (dock.width === null) {
      grid.style.removeProperty("--wdx-dock-width");
      return;
    }
    const { min, max } = dockBounds();
    dock.width = Math.min(max, Math.max(min, Math.round(dock.width)));
    grid.style.setProperty("--wdx-dock-width", dock.width + "px");
  }

  function dockWidthNow() {
    return dock.width === null ? $("wdx-dock").getBoundingClientRect().width : dock.width;
  }

  dock.install = () => {
    $("open-wdx-dock").addEventListener("click", () => dock.open(dock.dictionary));
    const handle = $("mcu-resize");
    let drag = null;
    handle.addEventListener("pointerdown", (event) => {
      if (!event.isPrimary || event.button !== 0) return;
      event.preventDefault();
      handle.setPointerCapture(event.pointerId);
      drag = { pointerId: event.pointerId, x: event.clientX, width: dockWidthNow() };
    });
    handle.addEventListener("pointermove", (event) => {
      if (!drag || drag.pointerId !== event.pointerId) return;
      dock.width = drag.width + (drag.x - event.clientX);
      applyDockWidth();
    });
    const endDrag = (event) => {
      if (drag && drag.pointerId === event.pointerId) drag = null;
    };
    handle.addEventListener("pointerup", endDrag);
    handle.addEventListener("pointercancel", endDrag);
    handle.addEventListener("lostpointercapture", endDrag);
    handle.addEventListener("keydown", (event) => {
      const step = { ArrowLeft: 16, ArrowRight: -16 }[event.key];
      if (!step) return;
      event.preventDefault();
      dock.width = dockWidthNow() + step;
      applyDockWidth();
    });
    handle.addEventListener("dblclick", () => {
      dock.width = null;
      applyDockWidth();
    });
    if (typeof ResizeObserver === "function") new ResizeObserver(applyDockWidth).observe($("runtime"));
  };

  // ---------------------------------------------------------------------
  // Devices: the wording of device errors, the device-log panel
  // ---------------------------------------------------------------------

  const DEVICE_TEXT = Object.freeze({
    busy: "设备正在执行其他操作。请等当前任务结束，再点击「刷新端口」重试。",
    portInUse: "串口被占用。请断开其他 Studio 页面的设备日志和串口联调，关闭其他助手或串口工具，再点击「刷新端口」重试。",
    checkAndRetry: "请核对设备连接及下载设置后重试。",
    connect: "连接设备",
    disconnect: "断开设备",
    choosePort: "请选择设备端口",
    chosen: (port) => "已选择端口 · " + port.displayName + " · " + port.port_name + "，点击连接设备读取日志。",
    unchosen: "未能自动确定设备端口，请手动选择后连接。",
    noPorts: "未发现设备端口。连接设备后会自动识别。",
    portsFailed: "端口自动识别失败：",
    manualChoice: (text) => "已手动选择端口 · " + text + "，点击连接设备读取日志。",
    choosePrompt: "请选择设备端口。",
    waitingPort: "正在等待设备串口恢复…",
    connecting: "正在连接设备…",
    portNotBack: "下载串口暂未恢复，请重新连接设备。",
    chooseFirst: "请选择设备端口后再点击连接。",
    noDevicePort: "未找到设备串口。",
    disconnected: "设备已断开。",
    stillClosing: "设备日志仍在关闭。请稍等片刻，再试一次。",
    closeAction: "设备日志断开",
    rebootAsk: (port) => "重启 " + port + " 上的设备？设备上的应用将重新启动。",
    rebooting: (port) => "正在向 " + port + " 发送重启信号…",
    rebootUnconfirmed: "助手未确认信号已发送。",
    rebootSent: (port) => "已发送重启信号 · " + port + "。可通过启动日志确认设备是否重启。",
    rebootFailed: "重启信号发送失败：",
    autoRun: "自动真机验证 · ",
  });

  const LOCK_SENTENCE = /[ \t]*[:：]?[ \t]*另一个程序已锁定文件的一部分[^\r\n]*/gi;
  const OS_ERROR = /\s*[(（]os error \d+[)）]/gi;
  const ACTION_SUFFIX = /\s*[(（]flash\/[^)）]*\/ HTTP \d+[)）]/gi;
  const BUSY_DETAIL = /另一个本机任务|烧录任务正在运行|独占操作/i;
  const IN_USE_DETAIL = /占用|串口正在使用|access is denied|permission denied|拒绝访问|(?:COM\d+|端口)[\s\S]*正由/i;

  // What the user reads for a device error: the busy and port-in-use cases
  // in words of their own, anything else as "<action>失败。" with its cause.
  function deviceWording(error, action = "下载") {
    const text = String(error && typeof error === "object" ? error.message : error ?? "");
    const detail = text.replace(LOCK_SENTENCE, "").replace(OS_ERROR, "").replace(ACTION_SUFFIX, "").trim();
    if (BUSY_DETAIL.test(detail)) return DEVICE_TEXT.busy;
    if (/os error 33/i.test(text) || IN_USE_DETAIL.test(detail)) return DEVICE_TEXT.portInUse;
    return action + "失败。" + (detail ? "原因：" + detail + " " : "") + DEVICE_TEXT.checkAndRetry;
  }

  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const newToken = () => crypto.randomUUID().replaceAll("-", "");
  const WARNING_START = /^(?:.*?\] )?[WE]\//;

  const device = {
    token: null, // the open session's token
    ports: [], // the kept port records
    chosen: null, // the chosen port record
    canReboot: false,
    rebooting: false,
    timer: null,
    manual: [], // lines of the open session's last status
    auto: [], // lines of the last automatic device test
    log: null,
  };

  const logPort = (port) => !port.nativeUsbRole || port.nativeUsbRole === "soc";

  function setDeviceStatus(text) {
    $("device-log-status").textContent = text || "";
  }

  function paintDeviceLogs(text) {
    const scroll = $("device-log-scroll");
    const following = scroll.scrollHeight - scroll.scrollTop - scroll.clientHeight <= 30;
    const lines = text ? text.split("\n") : [];
    const warnings = lines.filter((line) => WARNING_START.test(line));
    $("device-warnings").textContent = warnings.join("\n");
    $("device-warnings").hidden = warnings.length === 0;
    $("device-logs").textContent = lines.filter((line) => !WARNING_START.test(line)).join("\n");
    scroll.hidden = lines.length === 0;
    if (following) scroll.scrollTop = scroll.scrollHeight;
  }

  function repaintDeviceLogs() {
    const lines = device.token || device.manual.length ? device.manual : device.auto;
    if (device.log) device.log.update(lines.join("\n"));
    else paintDeviceLogs(lines.join("\n"));
  }

  function showPortChoice() {
    $("device-port-label").hidden = device.ports.length === 0 || Boolean(device.token);
  }

  function paintRebootButton() {
    const button = $("reboot-device");
    button.hidden = !device.canReboot;
    button.disabled = !device.chosen || device.rebooting;
  }

  // Rebuilds the port choice from a ports document, keeping the chosen
  // port by identity, else the suggested port, else the only one.
  function rebuildDevicePorts(reply) {
    const ports = (reply && Array.isArray(reply.ports) ? reply.ports : []).filter((p) => p && typeof p.port_name === "string" && logPort(p));
    const previous = device.chosen;
    device.chosen = (previous && ports.find((p) => p.identity === previous.identity)) ||
      ports.find((p) => p.port_name === reply.suggestedPort) || (ports.length === 1 ? ports[0] : null);
    device.ports = ports;
    device.canReboot = reply && reply.deviceReboot === true;
    const first = document.createElement("option");
    first.value = "";
    first.textContent = DEVICE_TEXT.choosePort;
    const options = ports.map((port) => {
      const option = document.createElement("option");
      option.value = port.port_name;
      option.textContent = port.displayName + " · " + port.port_name;
      return option;
    });
    const select = $("device-port");
    select.replaceChildren(first, ...options);
    select.value = device.chosen ? device.chosen.port_name : "";
    showPortChoice();
    paintRebootButton();
  }

  async function refreshDevicePorts() {
    if (!shell.project || device.token || device.rebooting) return;
    const version = shell.generation;
    const button = $("refresh-device-ports");
    button.disabled = true;
    try {
      const reply = await api("flash/ports", {});
      if (version !== shell.generation || device.token) return;
      rebuildDevicePorts(reply);
      if (device.chosen) setDeviceStatus(DEVICE_TEXT.chosen(device.chosen));
      else setDeviceStatus(device.ports.length ? DEVICE_TEXT.unchosen : DEVICE_TEXT.noPorts);
    } catch (error) {
      if (version === shell.generation) setDeviceStatus(DEVICE_TEXT.portsFailed + error.message);
    } finally {
      button.disabled = false;
    }
  }

  // The preferred port after a download or a reboot: by device id among
  // SOC ports for a native-USB device, else by name and identity.
  function findPreferred(reply, preferred) {
    const ports = reply && Array.isArray(reply.ports) ? reply.ports : [];
    if (preferred.nativeUsbDeviceId) {
      return ports.find((p) => p && p.nativeUsbRole === "soc" && p.deviceId === preferred.nativeUsbDeviceId) || null;
    }
    return ports.find((p) => p && p.port_name === preferred.name && p.identity === preferred.identity) || null;
  }

  const retryableConnect = (error) => /串口正在使用|烧录任务正在运行/.test(error.message);

  // Opens a device-log session, on `preferred` ({name, identity[,
  // nativeUsbDeviceId]}) when given, waiting up to 8 s for it to come back.
  async function connectDevice(preferred = null) {
    const button = $("device-connect");
    if (device.token || button.disabled || download.busy()) return;
    const version = shell.generation;
    const deadline = Date.now() + 8000;
    button.disabled = true;
    setDeviceStatus(preferred ? DEVICE_TEXT.waitingPort : DEVICE_TEXT.connecting);
    device.manual = [];
    repaintDeviceLogs();
    let token = null;
    try {
      let reply;
      let found = null;
      for (;;) {
        reply = await api("flash/ports", {});
        if (version !== shell.generation) return;
        if (!preferred) break;
        found = findPreferred(reply, preferred);
        if (found || Date.now() >= deadline) break;
        await pause(500);
        if (version !== shell.generation) return;
      }
      rebuildDevicePorts(reply);
      if (preferred && !found) throw new Error(DEVICE_TEXT.portNotBack);
      const port = found || device.chosen;
      if (!port) throw new Error(device.ports.length ? DEVICE_TEXT.chooseFirst : DEVICE_TEXT.noDevicePort);
      device.chosen = port;
      $("device-port").value = port.port_name;
      token = newToken();
      device.token = token;
      showPortChoice();
      paintRebootButton();
      setDeviceStatus(DEVICE_TEXT.connecting);
      let status;
      for (;;) {
        try {
          status = await api("flash/log/connect", { token, port: port.port_name, portIdentity: port.identity });
          break;
        } catch (error) {
          if (device.token !== token || version !== shell.generation) return;
          if (!preferred || Date.now() >= deadline || !retryableConnect(error)) throw error;
          await pause(500);
        }
      }
      if (device.token !== token || version !== shell.generation) {
        api("flash/log/close", { token }).catch(() => {});
        return;
      }
      showSession(token, status);
    } catch (error) {
      if (token && device.token === token) device.token = null;
      if (version === shell.generation) {
        setDeviceStatus(error.message);
        showPortChoice();
      }
    } finally {
      button.disabled = false;
      paintRebootButton();
    }
  }

  function showSession(token, status) {
    if (device.token !== token || !status) return;
    device.manual = Array.isArray(status.logs) ? status.logs.map(String) : [];
    repaintDeviceLogs();
    setDeviceStatus(typeof status.status === "string" ? status.status : "");
    const running = status.running === true;
    $("device-connect").textContent = running ? DEVICE_TEXT.disconnect : DEVICE_TEXT.connect;
    if (!running) {
      device.token = null;
      showPortChoice();
      return;
    }
    clearTimeout(device.timer);
    device.timer = setTimeout(() => pollSession(token), 750);
  }

  async function pollSession(token) {
    if (device.token !== token) return;
    const version = shell.generation;
    try {
      showSession(token, await api("flash/log/status", { token }));
    } catch (error) {
      if (device.token !== token) return;
      await disconnectDevice(false).catch(() => {});
      if (version === shell.generation && !device.token) setDeviceStatus(error.message);
    }
  }

  // Ends the session. `keepalive` (the page is going away) only sends the
  // close; otherwise the close is followed until the session stopped, and
  // a failure restores the session and is thrown on.
  async function disconnectDevice(keepalive) {
    clearTimeout(device.timer);
    device.timer = null;
    const token = device.token;
    if (!token) return;
    device.token = null;
    if (keepalive) {
      api("flash/log/close", { token }, false, { keepalive: true }).catch(() => {});
      return;
    }
    $("device-connect").textContent = DEVICE_TEXT.connect;
    setDeviceStatus(DEVICE_TEXT.disconnected);
    showPortChoice();
    try {
      let reply = await api("flash/log/close", { token });
      for (let polls = 0; reply && reply.running === true; polls += 1) {
        if (polls === 20) throw new Error(DEVICE_TEXT.stillClosing);
        await pause(150);
        reply = await api("flash/log/status", { token });
      }
    } catch (error) {
      if (!device.token) {
        device.token = token;
        $("device-connect").textContent = DEVICE_TEXT.disconnect;
        showPortChoice();
        setDeviceStatus(deviceWording(error, DEVICE_TEXT.closeAction));
      }
      throw error;
    }
  }

  function setDeviceControls(enabled) {
    $("device-connect").disabled = !enabled;
    $("device-port").disabled = !enabled;
    if (enabled) paintRebootButton();
    else $("reboot-device").disabled = true;
  }

  async function rebootDevice() {
    const port = device.chosen;
    if (!shell.project || download.flashing || device.rebooting || $("device-connect").disabled || !port || !port.identity) return;
    if (!window.confirm(DEVICE_TEXT.rebootAsk(port.port_name))) return;
    const hadSession = Boolean(device.token);
    const version = shell.generation;
    device.rebooting = true;
    setDeviceControls(false);
    let sent = false;
    try {
      if (hadSession) await disconnectDevice(false);
      setDeviceStatus(DEVICE_TEXT.rebooting(port.port_name));
      const reply = await api("flash/reboot", { port: port.port_name, portIdentity: port.identity });
      if (!reply || reply.sent !== true) throw new Error(DEVICE_TEXT.rebootUnconfirmed);
      sent = true;
      setDeviceStatus(DEVICE_TEXT.rebootSent(port.port_name));
    } catch (error) {
      if (version === shell.generation) setDeviceStatus(DEVICE_TEXT.rebootFailed + error.message);
    } finally {
      device.rebooting = false;
      setDeviceControls(true);
    }
    if (sent && hadSession && version === shell.generation) connectDevice({ name: port.port_name, identity: port.identity });
  }

  // Lines of an automatic device test sent by the hosted Studio.
  device.showRun = (message, logs) => {
    if (!shell.project) return;
    const status = $("device-run-status");
    status.textContent = DEVICE_TEXT.autoRun + String(message ?? "");
    status.hidden = false;
    device.auto = Array.isArray(logs) ? logs.map(String) : [];
    repaintDeviceLogs();
  };

  device.connect = connectDevice;
  device.disconnect = disconnectDevice;
  device.refresh = refreshDevicePorts;
  device.busy = () => $("device-connect").disabled;

  device.install = () => {
    if (typeof StudioLogControls === "object" && StudioLogControls) {
      device.log = StudioLogControls.mount($("device-log-scroll"), paintDeviceLogs, { clearable: true });
    }
    $("device-connect").addEventListener("click", () => {
      if (device.rebooting) return;
      if (device.token) disconnectDevice(false).catch(() => {});
      else connectDevice();
    });
    $("refresh-device-ports").addEventListener("click", refreshDevicePorts);
    $("reboot-device").addEventListener("click", rebootDevice);
    $("device-port").addEventListener("change", (event) => {
      const select = event.target;
      device.chosen = device.ports.find((p) => p.port_name === select.value) || null;
      const option = select.selectedOptions[0];
      setDeviceStatus(device.chosen ? DEVICE_TEXT.manualChoice(option.textContent) : DEVICE_TEXT.choosePrompt);
      paintRebootButton();
    });
  };

  panels.push({
    reset() {
      setDeviceStatus("");
      $("device-run-status").textContent = "";
      $("device-run-status").hidden = true;
      device.manual = [];
      device.auto = [];
      if (device.log) device.log.clear();
      repaintDeviceLogs();
    },
    start: () => refreshDevicePorts(),
    release: (keepalive) => disconnectDevice(keepalive).catch(() => {}),
  });

  // ---------------------------------------------------------------------
  // Download dialog
  // ---------------------------------------------------------------------

  // The dialog itself lives in download-dialog.js; the page gives it its
  // request function, the device-log panel and the dock.
  function expandDeviceLog() {
    const panel = $("device-log-panel");
    const toggle = panel.querySelector(".workbench-panel-toggle");
    if (panel.classList.contains("is-collapsed") && toggle) toggle.click();
    panel.scrollIntoView({ block: "nearest" });
  }

  const downloadDialog = typeof StudioDownloadDialog === "object" && StudioDownloadDialog ? StudioDownloadDialog.install({
    api,
    deviceWording,
    project: () => shell.project,
    generation: () => shell.generation,
    cloudLink: () => (typeof hosted.cloudLink === "function" ? hosted.cloudLink() : null),
    sourceOrigin: () => (typeof hosted.from === "function" ? hosted.from() : ""),
    readBase64,
    device: {
      busy: () => device.busy(),
      close: () => disconnectDevice(false),
      connect: (preferred) => connectDevice(preferred),
      expand: expandDeviceLog,
    },
    dock: {
      connected: () => Boolean(dock.handle && dock.handle.connected),
      release: () => dock.handle.release(),
    },
  }) : null;

  const download = {
    open: () => (downloadDialog ? downloadDialog.open() : undefined),
    close: () => (downloadDialog ? downloadDialog.close() : undefined),
    // True while the dialog is opening or open: the device log waits.
    busy: () => Boolean(downloadDialog && downloadDialog.busy()),
    get flashing() {
      return Boolean(downloadDialog && downloadDialog.flashing());
    },
  };

  $("download").addEventListener("click", () => download.open());

  panels.push({
    reset(project) {
      $("flash-summary").textContent = "";
      $("download").disabled = !project;
    },
    release() {
      download.close();
      $("download").disabled = true;
    },
  });

  startUp();
})();
