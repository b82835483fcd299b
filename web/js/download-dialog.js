// The download dialog of the workspace page: where the project's resources
// go and how much room they need, the device's capacity, the SD export, the
// serial ports (scanned every second while the dialog is open), the
// device's firmware and the official image that fits it, a firmware file
// chosen by hand (remembered per project in this browser), the flash job
// followed to its end, and the hand-over to the device-log panel.
//
// `StudioDownloadDialog.install(host)` wires the dialog and answers
// {open(), close(), busy(), flashing()}. The host is the page controller:
//   api(action, body, binary)   the page's request function; errors carry
//                               `network` when no reply arrived at all
//   deviceWording(error, action)
//   project(), generation()     the open project record and the page's
//                               generation counter
//   cloudLink(), sourceOrigin() the last hosted-UI import and the "from" origin
//   readBase64(file)
//   device: {busy(), close(), connect(preferred), expand()}
//   dock: {connected(), release()}
// Outside text (port names, catalog names, messages) reaches the page only
// as text.
(function () {
  "use strict";

  const TEXT = Object.freeze({
    deviceBusy: "正在处理设备连接，请稍候再打开下载窗口。",
    releaseDock: "下载项目需要断开 串口屏联调。继续下载？",
    closeAction: "设备连接关闭",
    readingPorts: "正在读取端口…",
    notChoosing: "未开始选择设备",
    waitingTargets: "等待确认资源位置",
    choosePort: "请选择设备端口",
    noPortsChoice: "暂无端口",
    files: " 个文件",
    sdOnly: " · 请通过 SD 卡部署",
    unresolvedLine: (name, paths) => name + " · 待指定目标（" + paths.join("、") + "）",
    moreUnresolved: (count) => "另有 " + count + " 个资源待指定目标。",
    required: "本次所需 ",
    used: " · 已用 ",
    remaining: " · 剩余 ",
    unread: "未读取",
    readingSpace: "正在读取设备容量…",
    someSpace: "部分存储器容量暂不可读。",
    noSpace: "暂未读到容量。请检查存储器是否已挂载，再点击读取。",
    spaceAction: "容量读取",
    rememberedUnreadable: "无法读取上次选择的固件，可重新手动选择。",
    unreachable: "暂时无法连接本机助手，正在重试…",
    portsAction: "端口读取",
    choicePrompt: "请选择设备原来使用的固件编号",
    officialPrompt: "请选择官方 SOC 固件",
    manualModelMismatch: (model) => "所选 SOC 主控与设备的 " + model + " 不一致。请选择相同主控的固件。",
    manualVersionMismatch: (file, device) => "所选固件为 " + file + "，设备当前为 " + device + "。如要使用所选固件，请切换为「下载底层固件、脚本和资源」。",
    selectPort: "请选择设备端口。",
    noPort: "未找到设备端口。",
    manualMismatch: "所选固件与设备不匹配",
    manualInUse: "已选择设备端口，使用项目的手动固件。",
    identifying: "正在读取串口设备信息…",
    hardware: (hw, model) => "设备硬件 · " + hw + " · 主控 " + model,
    byProject: "按项目型号匹配，设备尚未确认 · ",
    byHand: "手动选择，设备型号尚未确认 · ",
    byDevice: "设备硬件 · ",
    newerThanCatalog: (version, number) => "设备 " + version + " " + number + " 高于官方目录最新版。为避免降级，已选择仅下载脚本。请选择与设备当前底层完全一致的 .soc。",
    notInCatalog: (model, version) => "官方目录未找到 " + model + " " + version + " 的匹配固件。",
    firmwarePending: "设备固件待确认",
    identifyAction: "设备识别",
    noMatch: "无法自动匹配固件。",
    scriptAdvice: "请点击「手动选择底层固件」，选择与设备当前底层型号、版本及固件编号一致的原始 .soc，再确认并开始下载。",
    fullAdvice: "请核对设备型号，刷新端口，或点击「手动选择底层固件」选择匹配设备的 .soc。",
    loadingFirmware: "正在读取项目固件…",
    manualFirmware: "手动固件 · ",
    officialChosen: "已选官方固件 · ",
    recommended: "自动推荐 · ",
    unmatched: "未匹配到固件",
    autoScript: "自动匹配设备当前固件",
    autoFull: "按设备 +HW 自动选择并下载",
    sameVersionLabel: "官方同版本固件",
    officialLabel: "官方 SOC 固件",
    sameVersionFound: "已找到同版本的官方固件。请核对设备原来使用的编号，在下方选择并确认。助手会自动下载该文件。",
    unresolvedStatus: "请让 AI 指定这些资源的存储位置，并核对 Lua 中的读取路径。",
    unsupported: "串口直传需要项目接入设备文件传输服务。也可点击「导出SD卡资源」，然后取消勾选已准备好的资源。",
    tooMuch: "所选资源超过 64 MiB。请导出 SD 卡资源后取消勾选对应目标。",
    invalidFile: "请选择不超过 23 MB 的有效 .soc 文件。",
    notRemembered: "本次可使用手动固件，但无法记住这次选择。",
    notForgotten: "无法清除已记住的固件，请重试。",
    preparing: "正在检查固件并准备下载文件…",
    recordLost: "本机助手已恢复连接，但原任务记录已丢失，可能在传输中重启。请重新发起下载，已校验一致的资源将跳过。",
    requerying: "暂时无法连接本机助手，正在重新查询下载任务…",
    written: "设备写入完成。",
    done: "下载完成",
    progressTitle: "下载进度",
    sdSuffix: "-SD卡资源.zip",
  });

  const TARGET_LABELS = Object.freeze({ "/luadb/": "设备", "/sd/": "SD 卡", "/little_flash/": "外挂 Flash" });
  const DIRECT_LIMIT = 67108864; // 64 MiB, inclusive
  const MAX_SOC = 24117248; // 23 MiB
  const SCAN_EVERY = 1000;
  const JOB_EVERY = 850;
  const JOB_RETRY = 1500;
  const NOTICE_MS = 3500;
  const PREFERENCES = { name: "studio-firmware-preferences", version: 1, store: "projects" };
  const MANUAL_NAME = /(?:^|_)Quelor-SoC_(V\d+)_(Vyx[A-Z0-9]+)_\d+(?:_[^.]+)?\.soc$/i;
  const HEX64 = /^[0-9a-fA-F]{64}$/;
  const PORT_DETAIL = /占用|串口正在使用|独占操作|另一个本机任务|拒绝访问|access is denied|permission denied|os error 33|所选串口已断开|设备已变化/i;
  const FIRMWARE_REFUSAL = /当前底层版本一致|脚本分区|所选固件与设备当前版本不匹配|无法识别底层固件|官方目录[\s\S]*(?:固件|匹配)|设备[\s\S]*(?:型号[\s\S]*不一致|已变化|已断开)|串口[\s\S]*占用|另一个本机任务/;
  const SWITCH_TO_FULL = "如要使用所选固件，请切换为";

  const $ = (id) => document.getElementById(id);
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const text = (value) => (typeof value === "string" ? value : "");

  function formatBytes(value) {
    if (typeof value !== "number" || !Number.isFinite(value)) return TEXT.unread;
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return value.toLocaleString("zh-CN", { maximumFractionDigits: unit === 0 ? 0 : 2 }) + " " + units[unit];
  }

  const validFirmwareFile = (file) => typeof File === "function" && file instanceof File && /\.soc$/i.test(file.name) &&
    file.size >= 1 && file.size <= MAX_SOC;

  // Remembered manual firmware: opened per use; a failed open is not kept.
  function preferences(mode, work) {
    return new Promise((resolve, reject) => {
      let request;
      try {
        request = indexedDB.open(PREFERENCES.name, PREFERENCES.version);
      } catch (error) {
        reject(error);
        return;
      }
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(PREFERENCES.store)) request.result.createObjectStore(PREFERENCES.store);
      };
      request.onerror = () => reject(request.error);
      request.onblocked = () => reject(new Error("blocked"));
      request.onsuccess = () => {
        const db = request.result;
        try {
          const transaction = db.transaction(PREFERENCES.store, mode);
          const step = work(transaction.objectStore(PREFERENCES.store));
          transaction.oncomplete = () => {
            db.close();
            resolve(step.result);
          };
          transaction.onerror = transaction.onabort = () => {
            db.close();
            reject(transaction.error || new Error("aborted"));
          };
        } catch (error) {
          db.close();
          reject(error);
        }
      };
    });
  }

  function install(host) {
    const dialog = $("download-dialog");
    const state = {
      plan: null,
      capacity: null, // {path: {usedBytes, remainingBytes}} of the last capacity read
      manual: null, // the firmware File chosen by hand
      detected: null, // {model, version} the device reported
      candidate: null, // the official firmware proposed
      choices: [], // official firmware entries offered for a choice
      problem: null, // {message, port, preventFull}
      loading: false,
      opening: false,
      checking: false,
      scanning: false,
      rescan: false,
      reading: false,
      flashing: false,
      automatic: true,
      checks: 0,
      reads: 0,
      chain: Promise.resolve(),
      ports: [],
      chosen: null, // the chosen port record
      shown: null, // serialised (name, display name, identity) list in the choice
      openings: 0, // each opening owns its scans and identifications
      timer: null,
      key: "",
      storageError: "",
      log: null,
      noticeTimer: null,
    };

    const open = () => dialog.open === true;
    const unresolvedCount = () => (state.plan && state.plan.unresolved && typeof state.plan.unresolved === "object"
      ? Object.keys(state.plan.unresolved).length : 0);
    const mode = () => ($("flash-mode").value === "full" ? "full" : "script");
    const chosenModel = () => (mode() === "full" ? $("official-model").value : "");
    const chosenChoice = () => state.choices.find((c) => c.sha256 === $("official-soc").value) || null;
    const checkedTargets = () => [...$("flash-storage-targets").querySelectorAll("input[type=checkbox]")]
      .filter((box) => box.checked && box.dataset.sdOnly !== "true").map((box) => box.value);

    function projectKey(project) {
      const link = host.cloudLink();
      if (link && link.localId === project.id && typeof link.cloudId === "string") return "cloud:" + link.cloudId;
      return "local:" + project.id;
    }

    function cloudExternal() {
      const project = host.project();
      const link = host.cloudLink();
      return Boolean(project && link && link.localId === project.id && link.external);
    }

    function setStatus(message, error = false) {
      const status = $("flash-status");
      status.textContent = message || "";
      status.classList.toggle("is-error", Boolean(message) && error);
    }

    function setConnection(message) {
      $("flash-connection").textContent = message || "";
    }

    function setSummary(message, notice = false) {
      const summary = $("flash-summary");
      summary.textContent = message || "";
      clearTimeout(state.noticeTimer);
      summary.classList.toggle("is-notice", notice);
      if (notice) state.noticeTimer = setTimeout(() => summary.classList.remove("is-notice"), NOTICE_MS);
    }

    function singleChoice(select, label) {
      const option = document.createElement("option");
      option.value = "";
      option.textContent = label;
      select.replaceChildren(option);
    }

    // Resources -----------------------------------------------------------

    function renderPlan() {
      const plan = state.plan;
      const list = $("flash-storage-targets");
      const items = [];
      const targets = Array.isArray(plan.targets) ? plan.targets : [];
      for (const target of targets) {
        if (!target || typeof target.path !== "string") continue;
        const item = document.createElement("li");
        item.className = "flash-target";
        item.dataset.path = target.path;
        const title = (TARGET_LABELS[target.path] || target.path) + " " + (Number(target.files) || 0) + TEXT.files;
        if (target.path === "/luadb/") {
          const name = document.createElement("span");
          name.className = "flash-target-name";
          name.textContent = title;
          item.append(name);
        } else {
          const label = document.createElement("label");
          label.className = "flash-target-name";
          const box = document.createElement("input");
          box.type = "checkbox";
          box.value = target.path;
          const sdOnly = target.directUpload === false;
          box.disabled = sdOnly;
          if (sdOnly) box.dataset.sdOnly = "true";
          label.title = sdOnly ? title + TEXT.sdOnly : title;
          box.title = label.title;
          box.addEventListener("change", refresh);
          label.append(box, " " + title);
          item.append(label);
        }
        const space = document.createElement("span");
        space.className = "flash-target-space";
        space.dataset.required = String(Number(target.requiredBytes));
        item.append(space);
        items.push(item);
      }
      const unresolved = plan.unresolved && typeof plan.unresolved === "object" ? Object.entries(plan.unresolved) : [];
      for (const [name, paths] of unresolved.slice(0, 5)) {
        const item = document.createElement("li");
        item.className = "flash-unresolved";
        item.textContent = TEXT.unresolvedLine(name, Array.isArray(paths) ? paths.map(String) : []);
        items.push(item);
      }
      if (unresolved.length > 5) {
        const item = document.createElement("li");
        item.className = "flash-unresolved";
        item.textContent = TEXT.moreUnresolved(unresolved.length - 5);
        items.push(item);
      }
      list.replaceChildren(...items);
      const external = list.querySelector("input[type=checkbox]") !== null || cloudExternal();
      const tools = external && unresolved.length === 0;
      $("flash-read-space").hidden = !tools;
      $("flash-export-sd").hidden = !tools;
      $("flash-resource-help").hidden = !external;
      $("flash-sd-import-hint").hidden = plan.sdPreparedSupported !== false;
      renderSpace();
    }

    function renderSpace() {
      for (const item of $("flash-storage-targets").querySelectorAll("li[data-path]")) {
        const space = item.querySelector(".flash-target-space");
        let line = TEXT.required + formatBytes(Number(space.dataset.required));
        const capacity = state.capacity && state.capacity[item.dataset.path];
        if (item.dataset.path !== "/luadb/" && capacity && Number.isFinite(capacity.usedBytes) && Number.isFinite(capacity.remainingBytes)) {
          line += TEXT.used + formatBytes(capacity.usedBytes) + TEXT.remaining + formatBytes(capacity.remainingBytes);
        }
        space.textContent = line;
      }
    }

    function setSpaceMessage(message) {
      const element = $("flash-space-message");
      element.textContent = message || "";
      element.hidden = !message;
    }

    function discardCapacity() {
      state.reads += 1;
      state.reading = false;
      state.capacity = null;
      setSpaceMessage("");
      if (state.plan) renderSpace();
    }

    async function readSpace() {
      const project = host.project();
      const port = state.chosen;
      if (!project || !port || !port.identity || state.reading || state.flashing) return;
      const read = ++state.reads;
      state.reading = true;
      state.capacity = null;
      renderSpace();
      setSpaceMessage(TEXT.readingSpace);
      refresh();
      try {
        const reply = await host.api("flash/storage-space", { id: project.id, port: port.port_name, portIdentity: port.identity });
        if (read !== state.reads || !open()) return;
        state.capacity = reply && reply.targets && typeof reply.targets === "object" ? reply.targets : {};
        renderSpace();
        const paths = [...$("flash-storage-targets").querySelectorAll("input[type=checkbox]")].map((box) => box.value);
        const got = paths.filter((path) => {
          const capacity = state.capacity[path];
          return capacity && Number.isFinite(capacity.usedBytes) && Number.isFinite(capacity.remainingBytes);
        }).length;
        setSpaceMessage(got === paths.length ? "" : got > 0 ? TEXT.someSpace : TEXT.noSpace);
      } catch (error) {
        if (read !== state.reads || !open()) return;
        setSpaceMessage(host.deviceWording(error, TEXT.spaceAction));
      } finally {
        if (read === state.reads) {
          state.reading = false;
          refresh();
        }
      }
    }

    // The page behind a modal dialog is inert: the save link goes inside it.
    function saveInDialog(blob, name) {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(blob);
      link.download = name;
      link.hidden = true;
      dialog.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    }

    async function exportSd() {
      const project = host.project();
      if (!project) return;
      const link = host.cloudLink();
      if (cloudExternal()) {
        const url = new URL("/source-projects/" + encodeURIComponent(link.cloudId) + "/download", host.sourceOrigin());
        url.search = new URLSearchParams({ mode: "sd", revision: String(link.revision ?? "") }).toString();
        window.open(url.href, "_blank", "noopener");
        return;
      }
      try {
        const blob = await host.api("resources/export-sd", { id: project.id }, true);
        const name = (typeof project.name === "string" && project.name) || project.id;
        saveInDialog(blob, name.replace(/\.zip$/i, "") + TEXT.sdSuffix);
      } catch (error) {
        if (open()) setStatus(error.message, true);
      }
    }

    // Ports ------------------------------------------------------------------

    const dialogPort = (port) => !port.nativeUsbRole || port.nativeUsbRole === "soc" || port.nativeUsbRole === "boot";
    const portLabel = (port) => (port.displayName === port.port_name || typeof port.displayName !== "string"
      ? port.port_name : port.displayName + " · " + port.port_name);

    function choosePort(port) {
      state.chosen = port;
      $("flash-port").value = port ? port.port_name : "";
    }

    function rebuildPorts(ports, suggested) {
      const previous = state.chosen;
      const options = ports.map((port) => {
        const option = document.createElement("option");
        option.value = port.port_name;
        option.textContent = portLabel(port);
        return option;
      });
      const first = document.createElement("option");
      first.value = "";
      first.textContent = TEXT.choosePort;
      $("flash-port").replaceChildren(first, ...options);
      state.ports = ports;
      choosePort((previous && ports.find((p) => p.port_name === previous.port_name && p.identity === previous.identity)) ||
        ports.find((p) => p.port_name === suggested) || (ports.length === 1 ? ports[0] : null));
    }

    // A port chosen anew (by the user or because the list changed): back to
    // the automatic mode, no confirmation, no capacity of another device.
    function portChanged() {
      state.automatic = true;
      $("flash-manual-confirm").checked = false;
      discardCapacity();
    }

    async function scan(forced) {
      if (!open() || unresolvedCount() > 0 || !state.plan) return;
      if (state.scanning) {
        if (forced) state.rescan = true;
        return;
      }
      if (!forced && (state.flashing || state.loading || state.reading || state.checking || document.activeElement === $("flash-port"))) return;
      const opening = state.openings;
      state.scanning = true;
      refresh();
      try {
        const reply = await host.api("flash/ports", {});
        if (!open() || opening !== state.openings) return;
        const ports = (reply && Array.isArray(reply.ports) ? reply.ports : [])
          .filter((p) => p && typeof p.port_name === "string" && dialogPort(p));
        const serial = JSON.stringify(ports.map((p) => [p.port_name, p.displayName, p.identity]));
        const before = state.chosen;
        const failedBefore = Boolean(state.problem && state.problem.scan);
        if (serial !== state.shown) {
          rebuildPorts(ports, reply.suggestedPort);
          state.shown = serial;
        }
        const after = state.chosen;
        const changed = (before ? before.port_name + "\n" + before.identity : "") !== (after ? after.port_name + "\n" + after.identity : "");
        if (changed) portChanged();
        if (forced || changed || failedBefore) identify(!changed && !failedBefore && state.manual !== null);
      } catch (error) {
        if (!open() || opening !== state.openings) return;
        if (error && error.network) {
          setConnection(TEXT.unreachable);
          return;
        }
        state.checks += 1;
        state.checking = false;
        state.candidate = null;
        state.choices = [];
        renderChoices(TEXT.choicePrompt);
        const message = host.deviceWording(error, TEXT.portsAction);
        state.problem = { message, port: true, scan: true };
        state.ports = [];
        state.shown = null;
        choosePort(null);
        singleChoice($("flash-port"), TEXT.noPortsChoice);
        setConnection(message);
      } finally {
        if (opening === state.openings) {
          state.scanning = false;
          refresh();
          if (state.rescan) {
            state.rescan = false;
            scan(true);
          }
        }
      }
    }

    // Firmware ----------------------------------------------------------------

    function renderChoices(prompt, preselect = null) {
      const first = document.createElement("option");
      first.value = "";
      first.textContent = prompt;
      const options = state.choices.map((choice) => {
        const option = document.createElement("option");
        option.value = choice.sha256;
        option.textContent = text(choice.name) || choice.sha256;
        return option;
      });
      $("official-soc").replaceChildren(first, ...options);
      $("official-soc").value = preselect && state.choices.includes(preselect) ? preselect.sha256 : "";
    }

    function firmwareProblem(detail, forMode) {
      if (PORT_DETAIL.test(detail)) return { message: host.deviceWording(detail, TEXT.identifyAction), port: true };
      return {
        message: TEXT.noMatch + (detail ? detail + " " : "") + (forMode === "full" ? TEXT.fullAdvice : TEXT.scriptAdvice),
        port: false,
      };
    }

    const normalModel = (model) => text(model).replace(/^vyx(?=530[123](?![0-9]))/i, "Vyx");

    // What the chosen file says against the detected device, or null.
    function manualMismatch() {
      if (!state.manual || !state.detected) return null;
      const match = MANUAL_NAME.exec(state.manual.name);
      if (!match) return null;
      const [, version, model] = match;
      if (model.toLowerCase() !== state.detected.model.toLowerCase()) {
        return { message: TEXT.manualModelMismatch(state.detected.model), port: true };
      }
      if (mode() === "script" && version.toLowerCase() !== state.detected.version.toLowerCase()) {
        return { message: TEXT.manualVersionMismatch(version, state.detected.version), port: false };
      }
      return null;
    }

    async function identify(preserve = false) {
      const check = ++state.checks;
      const opening = state.openings;
      const current = () => check === state.checks && opening === state.openings && open();
      state.candidate = null;
      state.choices = [];
      renderChoices(TEXT.choicePrompt);
      $("flash-manual-confirm").checked = false;
      state.problem = null;
      if (!preserve) state.detected = null;
      const port = state.chosen;
      const model = chosenModel();
      const mismatch = manualMismatch();
      if (mismatch) state.problem = mismatch;
      if (!port && !model) {
        setConnection(state.ports.length ? TEXT.selectPort : TEXT.noPort);
        state.checking = false;
        refresh();
        return;
      }
      if (state.manual) {
        setConnection(mismatch ? TEXT.manualMismatch : TEXT.manualInUse);
        state.checking = false;
        refresh();
        return;
      }
      if (state.loading) {
        refresh();
        return;
      }
      const project = host.project();
      if (!project) return;
      setConnection(TEXT.identifying);
      state.checking = true;
      refresh();
      const earlier = state.chain;
      let finished;
      state.chain = new Promise((resolve) => (finished = resolve));
      try {
        await earlier;
        if (!current()) return;
        const recommend = state.automatic && !model;
        const body = { id: project.id, port: port ? port.port_name : "", mode: recommend ? "script" : mode(), recommendMode: recommend };
        if (model) body.officialModel = model;
        body.portIdentity = port ? port.identity : "";
        let reply;
        try {
          reply = await host.api("flash/official-firmware", body);
        } catch (error) {
          if (!current()) return;
          setConnection(TEXT.firmwarePending);
          state.problem = firmwareProblem(text(error && error.message), mode());
          return;
        }
        if (!current()) return;
        showIdentification(reply || {}, recommend, model);
      } finally {
        finished();
        if (current()) {
          state.checking = false;
          refresh();
        }
      }
    }

    function showIdentification(reply, recommend, model) {
      if (recommend) $("flash-mode").value = reply.recommendedMode === "full" ? "full" : "script";
      const currentMode = mode();
      const candidates = Array.isArray(reply.candidates) ? reply.candidates.filter((c) => c && typeof c === "object") : [];
      let candidate;
      if (currentMode === "full" && model) candidate = reply.selected;
      else if (recommend && reply.recommendedMode === "full") candidate = reply.latestFirmware;
      else candidate = Object.prototype.hasOwnProperty.call(reply, "selected") ? reply.selected : candidates[0];
      state.candidate = candidate && typeof candidate === "object" ? candidate : null;

      const device = normalModel(reply.model);
      const required = text(reply.requiredVersion);
      if (device && required) state.detected = { model: device, version: required };

      const digest = (c) => typeof c.sha256 === "string" && HEX64.test(c.sha256);
      if (model) {
        state.choices = candidates.filter(digest);
        const preselect = state.candidate && state.choices.find((c) => c.sha256 === state.candidate.sha256);
        renderChoices(TEXT.officialPrompt, preselect || null);
      } else if (!state.candidate && currentMode === "script" && required) {
        const number = text(reply.deviceFirmwareNumber);
        state.choices = candidates.filter((c) => digest(c) && text(c.version).toLowerCase() === required.toLowerCase() &&
          (!number || text(c.name).endsWith("_" + number + ".soc")));
        renderChoices(TEXT.choicePrompt);
      }

      const hardware = text(reply.reportedHardware);
      let line;
      if (hardware && device && hardware.toLowerCase() !== device.toLowerCase()) {
        line = TEXT.hardware(hardware, device);
      } else {
        const source = reply.modelSource;
        const prefix = source === "project" ? TEXT.byProject
          : source === "manual" || (source === undefined && currentMode === "full" && model) ? TEXT.byHand : TEXT.byDevice;
        line = prefix + device;
      }
      if (typeof reply.reportedVersion === "string" && reply.reportedVersion) line += " · " + reply.reportedVersion;
      setConnection(line);

      if (reply.deviceNewerThanCatalog === true) {
        state.problem = {
          message: TEXT.newerThanCatalog(text(reply.reportedVersion), text(reply.deviceFirmwareNumber)),
          port: false,
          preventFull: true,
        };
      } else if (!state.candidate) {
        const selection = text(reply.selectionMessage);
        state.problem = firmwareProblem(selection || TEXT.notInCatalog(device, required), currentMode);
      }
    }

    // Controls -------------------------------------------------------------------

    function resourceIssue() {
      if (!state.plan) return "";
      if (unresolvedCount() > 0) return TEXT.unresolvedStatus;
      const checked = checkedTargets();
      if (checked.length && state.plan.supported === false) return TEXT.unsupported;
      const targets = Array.isArray(state.plan.targets) ? state.plan.targets : [];
      const total = targets.filter((t) => t && checked.includes(t.path)).reduce((sum, t) => sum + (Number(t.requiredBytes) || 0), 0);
      if (total > DIRECT_LIMIT) return TEXT.tooMuch;
      return "";
    }

    function firmwareLine(choice) {
      if (state.loading) return TEXT.loadingFirmware;
      if (state.plan && unresolvedCount() > 0) return TEXT.waitingTargets;
      if (state.manual) return TEXT.manualFirmware + state.manual.name;
      if (choice) return TEXT.officialChosen + (text(choice.name) || choice.sha256);
      if (state.candidate) return TEXT.recommended + (text(state.candidate.name) || text(state.candidate.sha256));
      if (state.problem) return TEXT.unmatched;
      return mode() === "script" ? TEXT.autoScript : TEXT.autoFull;
    }

    function refresh() {
      const script = mode() === "script";
      const choice = chosenChoice();
      const problem = state.problem;
      $("flash-firmware").textContent = firmwareLine(choice);
      const choices = !state.manual && state.choices.length > 0;
      $("official-soc-field").hidden = !choices;
      $("official-soc-label").textContent = script ? TEXT.sameVersionLabel : TEXT.officialLabel;
      const confirmField = $("flash-manual-confirm").closest("label");
      const confirmShown = script && Boolean(state.manual || choice);
      confirmField.hidden = !confirmShown;
      $("official-firmware").textContent = script && state.choices.length && !state.manual
        ? TEXT.sameVersionFound : problem ? problem.message : "";
      $("flash-use-full-mode").hidden = !(script && problem && !problem.port && !problem.preventFull && state.choices.length === 0);
      $("choose-flash-soc").classList.toggle("is-suggested", Boolean(problem && !problem.port && state.choices.length === 0));
      $("official-model-field").hidden = script || Boolean(state.manual);
      $("use-automatic-firmware").hidden = !state.manual;

      const issue = resourceIssue();
      const storage = $("flash-storage-status");
      storage.textContent = issue || state.storageError;

      const busy = state.flashing || state.loading || state.checking || state.reading;
      let firmwareReady;
      if (state.manual || choice) firmwareReady = !script || $("flash-manual-confirm").checked;
      else firmwareReady = Boolean(state.candidate);
      $("start-flash").disabled = !(state.plan && !issue && !busy && state.chosen && (!problem || choice) && firmwareReady);

      const flashing = state.flashing;
      const fieldsLocked = flashing || state.reading;
      for (const id of ["flash-port", "flash-mode", "official-model", "choose-flash-soc", "use-automatic-firmware", "flash-soc"]) {
        $(id).disabled = fieldsLocked;
      }
      for (const id of ["official-soc", "flash-manual-confirm", "flash-use-full-mode", "flash-export-sd", "close-download"]) {
        $(id).disabled = flashing;
      }
      $("flash-read-space").disabled = flashing || state.reading || !(state.chosen && state.chosen.identity);
      $("refresh-ports").disabled = flashing || state.scanning || unresolvedCount() > 0;
      for (const box of $("flash-storage-targets").querySelectorAll("input[type=checkbox]")) {
        box.disabled = box.dataset.sdOnly === "true" || flashing;
      }
    }

    // Manual firmware --------------------------------------------------------------

    async function chooseFile(event) {
      const input = event.target;
      const file = input.files && input.files[0];
      input.value = "";
      if (!file) return;
      if (!validFirmwareFile(file)) {
        setStatus(TEXT.invalidFile, true);
        return;
      }
      setStatus("");
      state.manual = file;
      $("flash-manual-confirm").checked = false;
      identify(true);
      try {
        await preferences("readwrite", (store) => store.put(file, state.key));
      } catch {
        if (open()) setStatus(TEXT.notRemembered, true);
      }
    }

    async function forgetFile() {
      try {
        await preferences("readwrite", (store) => store.delete(state.key));
      } catch {
        setStatus(TEXT.notForgotten, true);
        return;
      }
      setStatus("");
      state.manual = null;
      state.automatic = true;
      identify(false);
    }

    // Opening and closing ------------------------------------------------------------

    function resetDialog() {
      $("download-form").reset();
      state.plan = null;
      state.capacity = null;
      state.manual = null;
      state.detected = null;
      state.candidate = null;
      state.choices = [];
      state.problem = null;
      state.storageError = "";
      state.automatic = true;
      state.loading = true;
      state.checking = false;
      state.scanning = false;
      state.rescan = false;
      state.reading = false;
      state.reads += 1;
      state.checks += 1;
      state.ports = [];
      state.chosen = null;
      state.shown = null;
      $("flash-storage-targets").replaceChildren();
      for (const id of ["flash-read-space", "flash-export-sd", "flash-resource-help", "flash-sd-import-hint"]) $(id).hidden = true;
      setSpaceMessage("");
      setStatus("");
      setConnection("");
      renderChoices(TEXT.choicePrompt);
      $("flash-progress-box").hidden = true;
      $("flash-progress").value = 0;
      $("flash-stage").textContent = TEXT.progressTitle;
      $("flash-percent").textContent = "";
      $("flash-log-details").hidden = true;
      if (state.log) state.log.clear();
      else $("flash-log").textContent = "";
    }

    async function openDialog() {
      const project = host.project();
      if (state.flashing || state.opening || state.loading || open() || !project) return;
      if (host.device.busy()) {
        setSummary(TEXT.deviceBusy);
        return;
      }
      const version = host.generation();
      state.opening = true;
      try {
        if (host.dock.connected()) {
          if (!window.confirm(TEXT.releaseDock)) return;
          await host.dock.release();
        }
        await host.device.close();
      } catch (error) {
        setSummary(host.deviceWording(error, TEXT.closeAction));
        return;
      } finally {
        state.opening = false;
      }
      if (version !== host.generation() || host.project() !== project || open()) return;
      resetDialog();
      state.openings += 1;
      const opening = state.openings;
      state.key = projectKey(project);
      dialog.showModal();
      singleChoice($("flash-port"), TEXT.readingPorts);
      refresh();
      const current = () => opening === state.openings && open();

      let plan;
      try {
        plan = await host.api("flash/storage-plan", { id: project.id });
      } catch (error) {
        if (!current()) return;
        state.loading = false;
        state.storageError = text(error && error.message);
        refresh();
        return;
      }
      if (!current()) return;
      state.plan = plan && typeof plan === "object" ? plan : { targets: [] };
      renderPlan();
      if (unresolvedCount() > 0) {
        state.loading = false;
        singleChoice($("flash-port"), TEXT.notChoosing);
        refresh();
        return;
      }

      try {
        const file = await preferences("readonly", (store) => store.get(state.key));
        if (!current()) return;
        if (validFirmwareFile(file)) state.manual = file;
      } catch {
        if (!current()) return;
        setStatus(TEXT.rememberedUnreadable, true);
      }
      state.loading = false;
      refresh();
      loadModels(opening);
      scan(true);
      state.timer = setInterval(() => scan(false), SCAN_EVERY);
    }

    async function loadModels(opening) {
      try {
        const reply = await host.api("flash/firmware-models", {});
        if (opening !== state.openings || !open()) return;
        const select = $("official-model");
        const kept = select.value;
        const models = (reply && Array.isArray(reply.models) ? reply.models : []).filter((m) => typeof m === "string");
        const first = document.createElement("option");
        first.value = "";
        first.textContent = "按设备硬件型号自动匹配";
        select.replaceChildren(first, ...models.map((model) => {
          const option = document.createElement("option");
          option.value = model;
          option.textContent = model;
          return option;
        }));
        select.value = models.includes(kept) ? kept : "";
      } catch (error) {
        console.warn("firmware models:", error && error.message);
      }
    }

    function closeDialog() {
      if (open()) dialog.close();
    }

    // The dialog closed, however: its scans, identifications and capacity
    // reads end with this opening.
    function closed() {
      clearInterval(state.timer);
      state.timer = null;
      state.openings += 1;
      state.checks += 1;
      state.reads += 1;
      state.loading = false;
      state.checking = false;
      state.scanning = false;
      state.reading = false;
    }

    // Starting and the job --------------------------------------------------------------

    function showJob(job, project) {
      if (!job || !project || job.artifactId !== project.id) return;
      const error = text(job.error);
      const notice = text(job.resourceNotice);
      if (error) setStatus(host.deviceWording(error), true);
      else setStatus(notice);
      setSummary(error ? $("flash-status").textContent : notice || text(job.stage));
      const progress = Number.isFinite(job.progress) ? job.progress : 0;
      $("flash-progress-box").hidden = false;
      $("flash-progress").value = progress;
      $("flash-stage").textContent = text(job.stage) || TEXT.progressTitle;
      let percent = Math.round(progress) + "%";
      if (typeof job.resourceBytesTotal === "number" && Number.isFinite(job.resourceBytesTotal)) {
        percent = formatBytes(job.resourceBytesWritten) + " / " + formatBytes(job.resourceBytesTotal) + " · " + percent;
      }
      $("flash-percent").textContent = percent;
      const logs = Array.isArray(job.logs) ? job.logs.map(String) : [];
      $("flash-log-details").hidden = logs.length === 0;
      if (state.log) state.log.update(logs.join("\n"));
      else $("flash-log").textContent = logs.join("\n");
    }

    async function followJob(job) {
      while (job && job.state === "running") {
        showJob(job, host.project());
        await pause(JOB_EVERY);
        for (;;) {
          try {
            job = await host.api("flash/job", { jobId: job.jobId });
            break;
          } catch (error) {
            if (/找不到此烧录任务/.test(text(error && error.message))) throw new Error(TEXT.recordLost);
            if (!error || !error.network) throw error;
            setStatus(TEXT.requerying);
            await pause(JOB_RETRY);
          }
        }
      }
      return job;
    }

    async function startFlash(event) {
      event.preventDefault();
      const project = host.project();
      const port = state.chosen;
      if ($("start-flash").disabled || state.flashing || !project || !port) return;
      const version = host.generation();
      const flashMode = mode();
      state.flashing = true;
      refresh();
      setStatus(TEXT.preparing);
      try {
        const request = {
          id: project.id, requestId: crypto.randomUUID(), port: port.port_name, portIdentity: port.identity,
          mode: flashMode, confirmedFirmware: true, resourceTargets: checkedTargets(),
        };
        if (state.manual) {
          request.soc = await host.readBase64(state.manual);
        } else {
          request.autoFirmware = true;
          const model = chosenModel();
          const official = chosenChoice() || state.candidate;
          if (official && typeof official.sha256 === "string" && (flashMode === "script" || model)) request.officialSocSha256 = official.sha256;
          if (flashMode === "full" && model) request.officialModel = model;
        }
        let job;
        try {
          job = await host.api("flash/start", request);
        } catch (error) {
          try {
            job = await host.api("flash/job", { requestId: request.requestId });
          } catch {
            throw error;
          }
        }
        job = await followJob(job);
        showJob(job, host.project());
        const succeeded = version === host.generation() && job && job.artifactId === project.id && !text(job.error) &&
          (job.state === "written" || job.state === "completed");
        if (succeeded) {
          state.flashing = false;
          closeDialog();
          host.device.expand();
          const notice = text(job.resourceNotice);
          setSummary(notice ? TEXT.written + notice : TEXT.done, true);
          const preferred = { name: port.port_name, identity: port.identity };
          if (typeof job.nativeUsbDeviceId === "string" && job.nativeUsbDeviceId) preferred.nativeUsbDeviceId = job.nativeUsbDeviceId;
          host.device.connect(preferred);
        }
      } catch (error) {
        if (version === host.generation() && open()) routeError(text(error && error.message), flashMode);
      } finally {
        state.flashing = false;
        if (open()) refresh();
      }
    }

    function routeError(message, flashMode) {
      if (message.includes(SWITCH_TO_FULL)) {
        state.problem = { message, port: false };
        $("flash-manual-confirm").checked = false;
        setStatus("");
      } else if (FIRMWARE_REFUSAL.test(message)) {
        state.candidate = null;
        state.choices = [];
        renderChoices(TEXT.choicePrompt);
        $("flash-manual-confirm").checked = false;
        state.problem = firmwareProblem(message, flashMode);
        setStatus("");
      } else {
        setStatus(message.includes("原任务记录已丢失") ? message : host.deviceWording(message), true);
      }
    }

    // Wiring -------------------------------------------------------------------------------

    if (typeof StudioLogControls === "object" && StudioLogControls) {
      state.log = StudioLogControls.mount($("flash-log"), null, { clearable: false });
    }
    dialog.addEventListener("close", closed);
    dialog.addEventListener("cancel", (event) => {
      if (state.flashing) event.preventDefault();
    });
    $("close-download").addEventListener("click", () => {
      if (!state.flashing) closeDialog();
    });
    $("download-form").addEventListener("submit", startFlash);
    $("refresh-ports").addEventListener("click", () => scan(true));
    $("flash-read-space").addEventListener("click", readSpace);
    $("flash-export-sd").addEventListener("click", exportSd);
    $("flash-port").addEventListener("change", () => {
      const before = state.chosen;
      choosePort(state.ports.find((p) => p.port_name === $("flash-port").value) || null);
      if ((before && before.identity) !== (state.chosen && state.chosen.identity)) discardCapacity();
      state.automatic = true;
      identify(false);
    });
    $("flash-mode").addEventListener("change", () => {
      state.automatic = false;
      $("flash-manual-confirm").checked = false;
      if (state.chosen || chosenModel()) identify(true);
      else refresh();
    });
    $("official-model").addEventListener("change", () => identify(false));
    $("official-soc").addEventListener("change", () => {
      $("flash-manual-confirm").checked = false;
      refresh();
    });
    $("flash-manual-confirm").addEventListener("change", refresh);
    $("choose-flash-soc").addEventListener("click", () => $("flash-soc").click());
    $("flash-soc").addEventListener("change", chooseFile);
    $("use-automatic-firmware").addEventListener("click", forgetFile);
    $("flash-use-full-mode").addEventListener("click", () => {
      $("flash-mode").value = "full";
      state.automatic = false;
      $("flash-manual-confirm").checked = false;
      identify(true);
    });

    return Object.freeze({
      open: openDialog,
      close: closeDialog,
      busy: () => state.opening || open(),
      flashing: () => state.flashing,
    });
  }

  window.StudioDownloadDialog = Object.freeze({ install, formatBytes });
})();
