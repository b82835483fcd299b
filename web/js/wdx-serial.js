// "模拟主控 MCU": the serial-screen debugging dock. The page plays the MCU
// towards a serial-screen target and sends it WDX v1 frames: the simulated
// screen of a running simulator project (through the dock host) or a real
// device on a computer serial port (through the service's serial-screen
// session). Every frame is logged in both directions with a description;
// the protocol test runner runs over the chosen target; the open session
// can be handed to an AI tool.
//
// `StudioWdxSerial.open(dictionary = {}, hex = "", dock)` builds the tool
// and returns {release(), destroy(), simulatorEvents(list), pickVariable(
// mapping, point, frame), connected}. None of these throws; after destroy
// they do nothing and pickVariable answers false.
//
// Hosting contract (the local workspace page):
// - The page calls open(dictionary with projectName, "", host) once per
//   project, only for a dictionary whose `variables` and `pages` are
//   arrays: when the project opens, from its button "open-wdx-dock" and on
//   the "studio-wdx-dock" window message (whose sender it checks).
// - host = {panel, close(), preview: true, exchangeSimulator(hex, matches,
//   valid), simulatorReady(), state(connected, busy)}. `close` hides the
//   dock, then calls release(). `exchangeSimulator` posts one frame to the
//   simulated screen and resolves with the first frame view {direction
//   "rx", version, command, payload, hex} that `matches` accepts; it
//   rejects with "请先运行支持串口屏联调的模拟器。" without such a run,
//   "模拟器通信正忙或已停止。" while another exchange waits or `valid()`
//   is false, "模拟器未接收指令。" when the post is refused and
//   "模拟器未返回匹配的应答，请查看模拟器日志。" after 3,500 ms.
//   `cloud` (optional) makes the tool find the service through
//   window.StudioHelperConnection even when docked.
// - The page calls simulatorEvents(new frames as hex) after every status
//   poll (an empty list after a failed one), pickVariable(wdxPick, point,
//   {width, height}) for a click that is not a drag while the dock shows,
//   release() when the dock is hidden, destroy() on page hide or project
//   change, and reads `connected` before a download.
// Without a host the tool is a modal dialog that finds the device-helper
// API through window.StudioHelperConnection {connect(origins, probe),
// deviceOrigins, safari, safariHint}.
//
// Concurrency: everything runs on the page's event loop. The busy flag
// gives one user action or one test run the connection; the poller skips
// its turn while an action, a release or another poll runs, and actions
// wait for a poll in flight; so the service never sees two requests of one
// session at once. Continuations after an await check `closed` before
// touching the page.
//
// Dictionary texts and device data are outside input: the page is built
// with createElement, textContent, Option and setAttribute only.
(function () {
  "use strict";

  const REQUEST_MS = 5000;
  const EXCHANGE_MS = 3000;
  const EXCHANGE_STEP_MS = 80;
  const POLL_MS = 100;
  const RELEASE_STEP_MS = 30;
  const LOG_LIMIT = 100;
  const FOLLOW_PX = 30;
  const SYNC_MAX = 128;
  const SYNC_GROUP = 16;
  const MAX_STR_BYTES = 1019;
  const NO_HELPER = "请启动支持 串口屏联调的 Quelor-Studio 助手并允许本地网络访问。";
  const STOPPED = "串口操作已停止";

  const COMMAND_NAMES = {
    0x80: "写变量", 0x81: "读变量", 0x82: "切换页面", 0x83: "系统设置", 0x84: "曲线写入", 0x85: "资源操作",
    0x86: "系统操作", 0x8f: "握手", 0xa0: "触摸事件", 0xa1: "变量回读", 0xa2: "屏端就绪", 0xa3: "滑块事件", 0xf0: "通用应答",
  };
  const EVENT_NAMES = { 1: "按下", 2: "松开", 3: "长按", 4: "数字键盘确认", 5: "字符键盘确认", 6: "下拉框选择", 7: "复选框变更", 8: "滑块拖动结束" };
  const INFO = {
    0x80: "写入可写变量，载荷包含地址、类型和值。",
    0x81: "读取可读变量，载荷为变量地址列表。",
    0x82: "打开项目页面，页号为 1 至 65535，以本项目下方清单为准。",
    0x8f: "检查协议连接，握手请求无参数。",
    0x83: "背光亮度与渐变 0 至 100，蜂鸣 0 至 10 次，波特率索引 0 至 9，触摸提示音和息屏/唤醒取 0 或 1。",
    0x84: "曲线通道 0 至 7，模式 0 至 3，数据点采用大端 2 或 4 字节，以项目曲线配置为准。",
    0x85: "子命令 1 查询图片数量，2 预加载指定图片（索引为 16 位），3 查询字库版本。",
    0x86: "子命令 1 软重启，2 恢复出厂（1 秒内连发两次才执行），3 清空所有曲线。",
    0xa0: "屏端上报触摸事件，包含项目页号、事件类型和控件编号。",
    0xa1: "屏端返回变量地址、类型和值，范围见变量清单。",
    0xa2: "屏端上报就绪状态和固件信息。",
    0xa3: "屏端上报滑块值，有符号 32 位整数及 1 字节步长。",
    0xf0: "通用应答，包含执行状态、原命令和错误码。",
  };
  const GROUPS = [
    ["变量读写", [0x81, 0x80, 0xa1]],
    ["页面与连接", [0x82, 0x8f, 0xa2, 0xf0]],
    ["控件事件", [0xa0, 0xa3]],
    ["系统与资源", [0x83, 0x84, 0x85, 0x86]],
  ];
  const DEFAULT_COMMANDS = [0x80, 0x81, 0x82, 0x8f];

  // The runner (wdx-tests.js) loads first and shares its small helpers.
  const Tests = typeof module === "object" && module.exports ? require("./wdx-tests.js") : globalThis.StudioWdxTests;
  const { sleep } = Tests;
  const { el, saveFile, objects, text, messageOf, readable, writable, be16 } = Tests.helpers;
  const record = (value) => (value && typeof value === "object" && !Array.isArray(value) ? value : {});
  const hex0x = (n) => "0x" + n.toString(16).toUpperCase().padStart(2, "0");
  const numberText = (n) => String(n).replace("e+", "e");
  const utf8Length = (value) => new TextEncoder().encode(value).length;

  function open(dictionary = {}, hex = "", dock) {
    const WDX = globalThis.WDX;
    const Log = globalThis.StudioLogControls;
    const dict = record(dictionary);
    const host = dock && typeof dock === "object" ? dock : null;
    const hasSimulator = Boolean(host && typeof host.exchangeSimulator === "function");

    // ---- dictionary -----------------------------------------------------
    const variables = objects(dict.variables).filter((v) => Object.prototype.hasOwnProperty.call(WDX.types, v.type) &&
      Number.isInteger(v.address) && v.address >= 0 && v.address <= 65535);
    const pages = objects(dict.pages).filter((p) => Number.isInteger(p.index) && p.index >= 1 && p.index <= 65535);
    const controls = objects(dict.controls);
    const commands = Array.isArray(dict.commands) ? dict.commands.filter((c) => Number.isInteger(c)) : [];
    const declared = Array.isArray(dict.commands) && dict.commands.length > 0;
    const available = (command) => !declared || commands.includes(command);
    const canWrite = (v) => available(0x80) && writable(v);
    const canRead = (v) => available(0x81) && readable(v);
    const byAddress = (address) => variables.find((v) => v.address === address) || null;
    const pageName = (index) => {
      const page = pages.find((p) => p.index === index);
      return page ? text(page.name) : "";
    };

    // ---- serial settings ------------------------------------------------
    const serial = record(dict.serial);
    const uart = record(dict.uart);
    const pick = (key, oldKey) => (serial[key] !== undefined && serial[key] !== null ? serial[key] : uart[oldKey]);
    const uartId = pick("uart", "id");
    const givenRate = pick("baudRate", "baud");
    const rate = givenRate === undefined || givenRate === null ? 115200 : givenRate;
    const rateValid = Number.isInteger(rate) && rate >= 1 && rate <= 12000000;
    const dataBits = pick("dataBits", "dataBits") ?? 8;
    const stopBits = pick("stopBits", "stopBits") ?? 1;
    const parity = text(pick("parity", "parity") ?? "none").toLowerCase();
    const framing8N1 = dataBits === 8 && parity === "none" && stopBits === 1;
    const parityLetter = { none: "N", odd: "O", even: "E" }[parity] || "?";
    const serialLabel = "屏端 " + (Number.isInteger(uartId) && uartId >= 0 ? "UART" + uartId : "UART 未声明") + " · " +
      (rateValid ? String(rate) : "波特率无效") + " · " + text(dataBits) + parityLetter + text(stopBits) +
      (givenRate === undefined || givenRate === null ? "（协议默认）" : "");

    // ---- state ----------------------------------------------------------
    let helper = null;      // {base, local, token, capabilities}
    let session = "";
    let cursor = 0;
    let ports = [];
    let busy = false;       // an action or a test run owns the connection
    let acting = false;     // a user action runs
    let releasing = null;
    let poll = null;
    let closed = false;
    const history = [];
    const values = new Map();
    let simSelected = hasSimulator;
    let devSelected = !hasSimulator;
    let lastSingle = hasSimulator ? "simulator" : "device";
    let testTarget = "";
    let activeCommand = null;
    let edits = 0;
    let runner = null;      // the test runner's handle, once mounted
    const sliders = [];     // slider events received, for the poller to synchronise

    // ---- layout ---------------------------------------------------------
    const root = host ? el("section", { className: "studio-wdx-dock", "aria-labelledby": "studio-wdx-title" })
      : el("dialog", { className: "studio-wdx-dialog", "aria-labelledby": "studio-wdx-title" });
    const closeButton = el("button", { type: "button", className: "wdx-close", text: "×", "aria-label": "关闭", title: "关闭" });
    const heading = el("div", { className: "wdx-dialog-heading" }, [el("h2", { id: "studio-wdx-title", text: "模拟主控 MCU" }), closeButton]);
    const content = el("div", { className: "wdx-dialog-content" });
    root.append(heading, content);

    function targetButton(name, title, line) {
      const dot = el("span", { className: "wdx-target-dot", "aria-hidden": "true" });
      const button = el("button", { type: "button", className: "wdx-target", title }, [
        el("span", { className: "wdx-target-check", "aria-hidden": "true" }),
        el("span", { className: "wdx-target-text" }, [el("strong", { text: name }), el("small", { text: line })]),
        dot,
      ]);
      button.targetName = name;
      button.targetLine = line;
      return button;
    }
    const simButton = targetButton("模拟器", "连接模拟器", serialLabel);
    const devButton = targetButton("串口屏设备", "连接串口屏设备", serialLabel + (framing8N1 ? "" : " · 助手串口仅支持 8N1"));
    simButton.hidden = !hasSimulator;
    const targets = el("div", { className: "wdx-targets", role: "group", "aria-label": "选择连接目标" }, [simButton, devButton]);
    const experimentButton = el("button", { type: "button", className: "wdx-experiment", title: "显示或隐藏双目标联动", text: "使用实验功能" });
    const dualBox = el("input", { type: "checkbox", className: "wdx-dual" });
    const dualLabel = el("label", { className: "wdx-dual-option" }, [dualBox, document.createTextNode("同时连接模拟器和串口屏设备")]);
    dualLabel.hidden = true;
    const experiment = el("div", { className: "wdx-experiment-block" }, [experimentButton, dualLabel]);
    experiment.hidden = true;
    const portSelect = el("select", { className: "wdx-port" });
    const refreshButton = el("button", { type: "button", className: "wdx-refresh", title: "重新扫描可用于串口屏联调的设备端口", text: "刷新串口" });
    const connectButton = el("button", { type: "button", className: "wdx-connect" });
    const serialControls = el("div", { className: "wdx-serial-controls" }, [
      el("label", { className: "wdx-port-label" }, [document.createTextNode("电脑串口 "), portSelect]), refreshButton, connectButton]);
    content.append(el("section", { className: "wdx-section wdx-connect-section" }, [
      el("h3", { text: "1 连接目标" }), targets, experiment, serialControls]));

    // Section 2: quick operations and manual frames.
    const quickTab = el("button", { type: "button", role: "tab", id: "wdx-tab-quick", "aria-controls": "wdx-panel-quick", text: "快捷操作" });
    const manualTab = el("button", { type: "button", role: "tab", id: "wdx-tab-manual", "aria-controls": "wdx-panel-manual", text: "手动发送" });
    const tabList = el("div", { className: "wdx-tabs", role: "tablist", "aria-label": "测试串口通信" }, [quickTab, manualTab]);
    const quickPanel = el("div", { className: "wdx-panel", role: "tabpanel", id: "wdx-panel-quick", "aria-labelledby": "wdx-tab-quick" });
    const manualPanel = el("div", { className: "wdx-panel", role: "tabpanel", id: "wdx-panel-manual", "aria-labelledby": "wdx-tab-manual" });

    const quickButton = (label, title) => el("button", { type: "button", className: "wdx-quick", title, text: label });
    const rwButton = variables.some((v) => canRead(v) || canWrite(v)) ? quickButton("读/写变量", "选择变量后读取当前值，修改后写入") : null;
    const pageButton = pages.length && available(0x82) ? quickButton("切换页面", "选择项目页面并发送切页指令") : null;
    const testButton = quickButton("自动测试", "运行项目测试并在下方查看各项结果");
    const referenceButton = quickButton("导出项目指令", "下载项目指令、变量地址和取值范围");
    const aiButton = el("button", { type: "button", className: "wdx-ai", title: "复制电脑串口会话、项目指令和 AI 操作步骤", text: "复制串口信息给AI自动调试" });
    const aiRow = el("div", { className: "wdx-ai-row" }, [aiButton]);
    const quickBar = el("div", { className: "wdx-quick-bar" }, [rwButton, pageButton, testButton, referenceButton].filter(Boolean));

    const helpLine = el("p", { className: "wdx-help" });
    const variableSelect = el("select", { className: "wdx-variable" });
    const valueField = el("input", { type: "text", className: "wdx-value" });
    const pageSelect = el("select", { className: "wdx-page" });
    for (const page of pages) pageSelect.append(new Option(text(page.name) + " · " + page.index, String(page.index)));
    const variableLabel = el("label", {}, [document.createTextNode("变量 "), variableSelect]);
    const valueLabel = el("label", {}, [document.createTextNode("当前变量值 "), valueField]);
    const pageLabel = el("label", {}, [document.createTextNode("项目页面 "), pageSelect]);
    const quickSend = el("button", { type: "button", className: "wdx-quick-send", text: "发送指令" });
    const rangeLine = el("p", { className: "wdx-range" });
    const form = el("div", { className: "wdx-command-form" }, [helpLine,
      el("div", { className: "wdx-form-row wdx-send-row" }, [variableLabel, valueLabel, pageLabel, quickSend]), rangeLine]);
    form.hidden = true;
    quickPanel.append(quickBar, aiRow, form);

    const manualField = el("textarea", { className: "wdx-hex", rows: "2", placeholder: "例如 AA 55 01 …" });
    const fillButton = el("button", { type: "button", className: "wdx-fill", title: "把当前指令参数转换为十六进制报文", text: "填入所选指令" });
    const sendButton = el("button", { type: "button", className: "wdx-send", title: "通过当前连接发送指令，并查看返回报文", text: "发送十六进制指令" });
    manualPanel.append(el("label", { className: "wdx-hex-label" }, [document.createTextNode("十六进制指令"), manualField]),
      el("div", { className: "wdx-form-row wdx-manual-row" }, [fillButton, sendButton]));
    content.append(el("section", { className: "wdx-section" }, [el("h3", { text: "2 测试串口通信" }), tabList, quickPanel, manualPanel]));

    // Section 3: status, result, hidden test panel, log.
    const status = el("p", { className: "wdx-status", role: "status", "aria-live": "polite" });
    const resultBox = el("div", { className: "wdx-result-box" });
    const testSection = el("section", { className: "wdx-tests" });
    testSection.hidden = true;
    const logView = el("pre", { className: "wdx-log", tabindex: "0", "aria-label": "串口收发日志" });
    const logSection = el("section", { className: "wdx-section wdx-results" }, [el("h3", { text: "3 模拟主控 MCU 日志" }), status, resultBox, testSection, logView]);
    content.append(logSection);
    const doneButton = host ? null : el("button", { type: "button", className: "wdx-done", text: "完成" });
    if (doneButton) root.append(el("div", { className: "wdx-dialog-footer" }, [doneButton]));

    const logControls = Log.mount(logView, (value) => {
      const follow = logView.scrollHeight - logView.scrollTop - logView.clientHeight <= FOLLOW_PX;
      logView.textContent = value;
      if (follow) logView.scrollTop = logView.scrollHeight;
    }, { clearable: true, onClear: () => (history.length = 0) });

    // ---- small helpers --------------------------------------------------
    const setStatus = (message) => (status.textContent = message);
    function setResult(message) {
      resultBox.replaceChildren(el("p", { className: "wdx-result", text: message }));
    }
    const clearResult = () => resultBox.replaceChildren();
    const clearHandoff = () => Log.clearCopy(aiRow);
    const simReady = () => {
      try {
        return Boolean(host && typeof host.simulatorReady === "function" && host.simulatorReady());
      } catch {
        return false;
      }
    };
    const targetConnected = () => (devSelected ? Boolean(session) : simSelected && simReady());
    const selectedVariable = () => (variableSelect.value === "" ? null : byAddress(Number(variableSelect.value)));
    const payloadOf = (view) => {
      try {
        return WDX.fromHex(view.payload);
      } catch {
        return new Uint8Array(0);
      }
    };
    function viewOf(hexText) {
      const bytes = WDX.fromHex(hexText);
      const frame = WDX.parser().push(bytes)[0];
      if (!frame) return { version: 0, command: 0, payload: "", hex: WDX.hex(bytes) };
      return { version: frame.version, command: frame.cmd, payload: WDX.hex(frame.payload), hex: WDX.hex(bytes) };
    }
    const variableLabelText = (address) => {
      const v = byAddress(address);
      return v ? text(v.name) : hex0x(address);
    };
    function reading(entry) {
      if (entry.value !== null) return String(entry.value);
      return entry.type === "STR" ? "（空字符串）" : "（设备未返回值）";
    }
    function remember(entry) {
      if (entry.value !== null) values.set(entry.address, entry.value);
      else if (entry.type === "STR") values.set(entry.address, "");
      else values.delete(entry.address);
    }

    // ---- frame descriptions ---------------------------------------------
    function describe(view) {
      const name = COMMAND_NAMES[view.command] || "未知命令";
      if (view.version !== 1) return name + " · 版本 " + view.version;
      const p = payloadOf(view);
      switch (view.command) {
        case 0x80:
        case 0xa1:
          try {
            return name + " · " + WDX.entries(p).map((e) => variableLabelText(e.address) + " = " + reading(e)).join("，");
          } catch {
            return name + " · 变量条目格式无效";
          }
        case 0x81: {
          const addresses = [];
          for (let at = 0; at + 1 < p.length; at += 2) addresses.push(variableLabelText((p[at] << 8) | p[at + 1]));
          return name + " · " + addresses.join("，");
        }
        case 0x82:
          if (p.length < 2) return name;
          return name + " · " + (pageName((p[0] << 8) | p[1]) || String((p[0] << 8) | p[1]));
        case 0xf0:
          if (p.length < 3) return name;
          return name + " · " + hex0x(p[1]) + (p[0] === 0 ? " 成功" : " 错误 " + hex0x(p[2]));
        case 0xa2:
          if (p.length < 4) return name;
          return name + " · 固件 " + new TextDecoder().decode(p.subarray(1, 4));
        case 0xa0: {
          if (p.length < 5) return name;
          const page = (p[0] << 8) | p[1];
          const control = (p[3] << 8) | p[4];
          const found = controls.find((c) => c.page === page && c.id === control);
          return name + " · " + (pageName(page) || "页面") + " #" + page + " · " + (found ? text(found.name) : "控件") +
            " #" + control + " · " + (EVENT_NAMES[p[2]] || "事件") + " " + p[2];
        }
        case 0xa3: {
          if (p.length !== 7) return name;
          const value = new DataView(p.buffer, p.byteOffset, p.byteLength).getInt32(2, false);
          return name + " · 控件 " + ((p[0] << 8) | p[1]) + " · 值 " + value + " · 步长 " + p[6];
        }
        default:
          return name;
      }
    }

    // ---- log ------------------------------------------------------------
    function clock() {
      const now = new Date();
      const two = (n) => String(n).padStart(2, "0");
      return two(now.getHours()) + ":" + two(now.getMinutes()) + ":" + two(now.getSeconds()) + "." + String(now.getMilliseconds()).padStart(3, "0");
    }
    function addEntry(entry) {
      history.push(entry);
      if (history.length > LOG_LIMIT) history.splice(0, history.length - LOG_LIMIT);
      logControls.update(history.join("\n\n"));
      if (runner) runner.render();
    }
    const logText = (message) => addEntry(clock() + "  " + message);
    function logFrame(arrow, source, view) {
      addEntry(clock() + "  模拟主控 MCU " + arrow + " " + source + "\n" + hex0x(view.command) + " " + describe(view) + "\n" + view.hex);
    }

    // ---- service requests -----------------------------------------------
    function pathOf(local, operation) {
      if (local) return "/api/source-workspace/" + (operation.startsWith("wdx/") ? operation : "wdx/" + operation);
      return "/api/flash/" + operation;
    }
    async function request(base, local, token, operation, body, keepalive) {
      const headers = { "Content-Type": "application/json" };
      if (token) headers.Authorization = "Bearer " + token;
      const response = await fetch(base + pathOf(local, operation), {
        method: "POST", headers, body: JSON.stringify(body), signal: AbortSignal.timeout(REQUEST_MS), keepalive: Boolean(keepalive),
      });
      let data = null;
      try {
        data = await response.json();
      } catch {
        data = null;
      }
      if (!response.ok) throw new Error(data && typeof data.error === "string" && data.error ? data.error : "助手请求失败");
      return record(data);
    }
    const post = (operation, body, keepalive) => request(helper.base, helper.local, helper.token, operation, body, keepalive);

    async function probe(base, local) {
      const reply = await request(base, local, "", "capabilities", {});
      if (reply.wdxSerial !== true) throw new Error("助手版本较旧");
      return { base, local, token: typeof reply.authToken === "string" ? reply.authToken : "", capabilities: reply };
    }
    async function findHelper() {
      if (helper) return;
      if (host && !host.cloud) {
        helper = await probe(location.origin, true);
        return;
      }
      const connection = window.StudioHelperConnection;
      try {
        const found = await connection.connect(connection.deviceOrigins, (base) => probe(base, false));
        if (!found || typeof found.base !== "string") throw new Error(NO_HELPER);
        helper = found;
      } catch {
        throw new Error(connection && connection.safari && connection.safariHint ? String(connection.safariHint) : NO_HELPER);
      }
    }

    // ---- ports ----------------------------------------------------------
    const portKey = (port) => (typeof port.identity === "string" ? port.identity : "\u0000" + port.port_name);
    const chosenPort = () => ports.find((port) => portSelect.value !== "" && portKey(port) === portSelect.value) || null;
    async function findPorts() {
      await findHelper();
      const document_ = await post("ports", {});
      if (closed) return;
      const previous = portSelect.value;
      ports = objects(document_.ports).filter((port) => typeof port.port_name === "string");
      portSelect.replaceChildren(...ports.map((port) => new Option(port.port_name + " · " + text(port.displayName), portKey(port))));
      if (previous && ports.some((port) => portKey(port) === previous)) {
        portSelect.value = previous;
      } else if (ports.length > 1) {
        const suggested = ports.find((port) => port.port_name === document_.suggestedPort);
        if (suggested) {
          portSelect.value = portKey(suggested);
        } else {
          portSelect.prepend(new Option("请选择串口", ""));
          portSelect.value = "";
        }
      }
      setStatus(ports.length ? "" : "未找到串口，请连接设备后刷新串口。");
    }

    // ---- actions --------------------------------------------------------
    async function waitForPoll() {
      while (poll) await poll;
    }
    // `work` gets the edit count of the value field as it stood when the
    // action was asked for: a read it makes must not overwrite what the
    // user typed while the action waited for a poll in flight.
    async function action(work) {
      if (busy || releasing || closed) return;
      const asked = edits;
      busy = acting = true;
      update();
      try {
        await waitForPoll();
        if (!closed) await work(asked);
      } catch (error) {
        if (!closed) setStatus(messageOf(error));
      } finally {
        busy = acting = false;
        if (!closed) update();
      }
    }

    // ---- exchanges ------------------------------------------------------
    function logReply(reply) {
      if (Number.isInteger(reply.cursor)) cursor = reply.cursor;
      const frames = objects(reply.frames);
      for (const frame of frames) {
        logFrame(frame.direction === "tx" ? "→" : "←", "串口屏设备", frame);
        // Whoever read it (an exchange or the poller), the poller
        // synchronises a slider event into the simulator.
        if (frame.direction === "rx" && frame.version === 1 && frame.command === 0xa3 && simulatorLinked()) sliders.push(frame);
        if (frame.direction === "rx" && frame.version === 1 && frame.command === 0xa1) {
          try {
            WDX.entries(payloadOf(frame)).forEach(remember);
          } catch {
            // described as "变量条目格式无效" in the log; polling goes on
          }
        }
      }
      return frames;
    }

    async function serialExchange(hexText, matches, valid) {
      const stopped = () => new Error(STOPPED);
      if (!valid()) throw stopped();
      const baseline = await post("wdx/read", { session, after: cursor });
      logReply(baseline);
      if (!valid()) throw stopped();
      let reply = await post("wdx/send", { session, after: cursor, hex: hexText });
      const sentAt = Date.now();
      let received = false;
      for (;;) {
        for (const frame of logReply(reply)) {
          if (frame.direction !== "rx") continue;
          received = true;
          if (matches(frame)) return frame;
        }
        if (!valid()) throw stopped();
        if (Date.now() - sentAt >= EXCHANGE_MS) break;
        await sleep(EXCHANGE_STEP_MS);
        if (!valid()) throw stopped();
        reply = await post("wdx/read", { session, after: cursor });
      }
      let message = "未收到串口数据。请确认串口选择，并检查 TX、RX 和 GND";
      if (received) message = "收到串口屏帧，但未匹配本次应答";
      else if (typeof reply.rxBytes !== "number") message = "未收到可解析的串口屏回包";
      else if (typeof baseline.rxBytes === "number" && reply.rxBytes > baseline.rxBytes) {
        message = "收到串口数据，但未解析出有效串口屏帧。请检查波特率和帧格式";
      }
      throw new Error(message + " · " + hexText);
    }

    function simulatorExchange(hexText, matches, valid) {
      logFrame("→", "模拟器", viewOf(hexText));
      return Promise.resolve().then(() => host.exchangeSimulator(hexText, matches, valid));
    }

    const simulatorLinked = () => simSelected && devSelected && simReady();
    const ackOf = (command) => (view) => view.version === 1 && view.command === 0xf0 && payloadOf(view)[1] === command;

    // Entries to write into the simulator for a frame the device sent.
    function syncEntries(view) {
      const p = payloadOf(view);
      const parts = [];
      if (view.command === 0xa1) {
        for (const e of WDX.entries(p)) {
          const v = byAddress(e.address);
          if (v && v.type === e.type && writable(v) && (e.value !== null || e.type === "STR")) {
            parts.push(WDX.entry(e.address, e.type, e.value === null ? "" : e.value));
          }
        }
      } else if (view.command === 0xa3 && p.length === 7) {
        const control = (p[0] << 8) | p[1];
        const bound = variables.filter((v) => v.type === "I32" && writable(v) && v.controlId === control && v.event === 8);
        if (bound.length === 1) {
          parts.push(WDX.entry(bound[0].address, "I32", new DataView(p.buffer, p.byteOffset, p.byteLength).getInt32(2, false)));
        }
      }
      return parts;
    }
    async function syncSimulator(view, valid) {
      const parts = syncEntries(view);
      if (!parts.length || !simulatorLinked()) return;
      const payload = new Uint8Array(parts.reduce((n, part) => n + part.length, 0));
      let at = 0;
      for (const part of parts) {
        payload.set(part, at);
        at += part.length;
      }
      const reply = await simulatorExchange(WDX.hex(WDX.frame(0x80, payload)), ackOf(0x80), valid);
      if (payloadOf(reply)[0] !== 0) throw new Error(describe(reply));
    }

    async function exchange(hexText, matches, valid) {
      if (!devSelected) return simulatorExchange(hexText, matches, valid);
      const reply = await serialExchange(hexText, matches, valid);
      const accepted = reply.command !== 0xf0 || payloadOf(reply)[0] === 0;
      if (accepted && simulatorLinked() && valid()) {
        try {
          const requestView = viewOf(hexText);
          if (requestView.command === 0x81 && reply.command === 0xa1) await syncSimulator(reply, valid);
          else await simulatorExchange(hexText, matches, valid);
        } catch (error) {
          const message = "串口屏已应答，模拟器同步失败 · " + messageOf(error);
          setStatus(message);
          logText(message);
        }
      }
      return reply;
    }

    const exchangeValid = () => targetConnected() && !closed && !releasing;

    function readMatcher(addresses) {
      return (view) => {
        if (view.version !== 1) return false;
        const p = payloadOf(view);
        if (view.command === 0xf0) return p.length === 3 && p[0] === 1 && p[1] === 0x81;
        if (view.command !== 0xa1) return false;
        try {
          const found = new Set(WDX.entries(p).map((e) => e.address));
          return addresses.every((a) => found.has(a));
        } catch {
          return false;
        }
      };
    }

    // ---- initial synchronisation (dual mode) ----------------------------
    async function initialSync() {
      if (!session || !devSelected || !simSelected || !simReady() || !available(0x81)) return;
      const list = variables.filter(readable).slice(0, SYNC_MAX);
      const valid = () => Boolean(session) && !closed && !releasing;
      try {
        for (let at = 0; at < list.length; at += SYNC_GROUP) {
          const addresses = list.slice(at, at + SYNC_GROUP).map((v) => v.address);
          await exchange(WDX.hex(WDX.frame(0x81, addresses.flatMap(be16))), readMatcher(addresses), valid);
        }
      } catch (error) {
        if (!closed) setStatus("已连接串口，初始变量读取未完成 · " + messageOf(error));
      }
    }

    // ---- connection -----------------------------------------------------
    async function closeSession() {
      if (!session) return;
      const id = session;
      try {
        await post("wdx/close", { session: id, after: cursor }, true);
      } catch {
        // the session is forgotten here either way
      }
      if (session === id) session = "";
    }
    function forgetSession() {
      session = "";
      sliders.length = 0;
      values.clear();
      clearResult();
      clearHandoff();
    }
    async function connect(asked) {
      const port = chosenPort();
      if (!port) throw new Error("请选择串口。");
      const reply = await post("wdx/connect", {
        session: "", after: 0, port: port.port_name, portIdentity: port.identity, baudRate: rate, role: "host",
      });
      const id = typeof reply.session === "string" ? reply.session : "";
      if (closed) {
        if (id) post("wdx/close", { session: id, after: 0 }, true).catch(() => {});
        return;
      }
      session = id;
      cursor = 0;
      setStatus("");
      if (available(0x8f)) logReply(await post("wdx/send", { session, after: cursor, hex: WDX.hex(WDX.frame(0x8f)) }));
      update();
      await initialSync();
      await readSelected(asked);
    }

    function release() {
      if (closed) return Promise.resolve();
      if (releasing) return releasing;
      releasing = (async () => {
        try {
          runner.cancel();
          update();
          while (busy || runner.active) await sleep(RELEASE_STEP_MS);
          await waitForPoll();
          await closeSession();
          forgetSession();
          setStatus("");
        } catch {
          // release never fails
        } finally {
          releasing = null;
          if (!closed) update();
        }
      })();
      return releasing;
    }

    function destroy() {
      if (closed) return;
      closed = true;
      clearInterval(pollTimer);
      try {
        runner.cancel();
      } catch {
        // the page goes away regardless
      }
      if (session && helper) post("wdx/close", { session, after: cursor }, true).catch(() => {});
      session = "";
      root.remove();
    }

    // ---- polling --------------------------------------------------------
    function tick() {
      if (!session || busy || poll || closed || releasing) return;
      const id = session;
      poll = (async () => {
        try {
          const reply = await post("wdx/read", { session: id, after: cursor });
          if (closed || session !== id) return;
          logReply(reply);
          while (sliders.length && session === id && !closed) {
            const frame = sliders.shift();
            try {
              await syncSimulator(frame, () => session === id && !closed);
            } catch (error) {
              logText("串口屏控件同步失败 · " + messageOf(error));
            }
          }
        } catch (error) {
          if (!closed && session === id) {
            forgetSession();
            update();
            setStatus(messageOf(error));
            refreshValueField();
          }
        } finally {
          poll = null;
        }
      })();
    }
    const pollTimer = setInterval(tick, POLL_MS);

    // ---- commands (quick form and manual frames) ------------------------
    function limits(v) {
      const row = WDX.types[v.type];
      const min = Number.isFinite(v.min) ? Math.max(row.min, v.min) : row.min;
      const max = Number.isFinite(v.max) ? Math.min(row.max, v.max) : row.max;
      const bytes = Number.isInteger(v.maxBytes) && v.maxBytes >= 0 ? Math.min(v.maxBytes, MAX_STR_BYTES) : MAX_STR_BYTES;
      return { min, max, bytes };
    }
    function rangeText(v) {
      const lim = limits(v);
      if (v.type === "STR") return "最多 " + lim.bytes + " 个 UTF-8 字节";
      return numberText(lim.min) + " 至 " + numberText(lim.max) + (v.type === "F32" ? " 的有限浮点数" : " 的整数");
    }

    function refreshValueField() {
      const v = selectedVariable();
      if (!v || valueLabel.hidden) {
        rangeLine.textContent = activeCommand === 0x82 ? "请选择项目字典中定义的页面。" : "";
        return;
      }
      const lim = limits(v);
      if (v.type === "STR") {
        valueField.type = "text";
        valueField.removeAttribute("step");
        valueField.removeAttribute("min");
        valueField.removeAttribute("max");
      } else {
        valueField.type = "number";
        valueField.step = v.type === "F32" ? "any" : "1";
        valueField.min = numberText(lim.min);
        valueField.max = numberText(lim.max);
      }
      valueField.value = values.has(v.address) ? String(values.get(v.address)) : "";
      rangeLine.textContent = [text(v.description) || text(v.name), v.type + " · " + rangeText(v), canWrite(v) ? "" : "只读"]
        .filter(Boolean).join(" · ");
    }

    function selectCommand(command) {
      activeCommand = command;
      clearResult();
      form.hidden = false;
      helpLine.textContent = command === 0x82 ? "让串口屏打开所选页面。" : "";
      pageLabel.hidden = command !== 0x82;
      variableLabel.hidden = ![0x80, 0x81, 0xa1].includes(command);
      valueLabel.hidden = ![0x80, 0xa1].includes(command);
      if (!variableLabel.hidden) {
        const previous = variableSelect.value;
        variableSelect.replaceChildren(...variables.filter((v) => canRead(v) || canWrite(v))
          .map((v) => new Option(text(v.name) + " · " + hex0x(v.address), String(v.address))));
        if (previous && [...variableSelect.options].some((o) => o.value === previous)) variableSelect.value = previous;
      }
      for (const button of [rwButton, pageButton]) {
        if (button) button.setAttribute("aria-pressed", String(button === (command === 0x82 ? pageButton : rwButton)));
      }
      refreshValueField();
      update();
    }

    function buildFrame() {
      const command = activeCommand;
      let payload;
      if (command === 0x80 || command === 0x81 || command === 0xa1) {
        const v = selectedVariable();
        if (!v) throw new Error("请选择项目变量。");
        if (command === 0x81) {
          payload = be16(v.address);
        } else {
          const raw = valueField.value;
          if (v.type !== "STR" && raw.trim() === "") throw new Error("请输入变量值。");
          const lim = limits(v);
          const outside = v.type === "STR" ? utf8Length(raw) > lim.bytes : Number(raw) < lim.min || Number(raw) > lim.max;
          if (outside) throw new Error("变量值超出范围 · " + rangeText(v));
          payload = WDX.entry(v.address, v.type, raw);
        }
      } else if (command === 0x82) {
        const index = Number(pageSelect.value);
        if (!pages.some((p) => p.index === index)) throw new Error("请选择项目页面。");
        payload = be16(index);
      } else {
        throw new Error("请选择项目变量。");
      }
      return WDX.hex(WDX.frame(command, payload));
    }

    async function sendManual(hexText) {
      clearResult();
      let bytes = null;
      let frame = null;
      try {
        bytes = WDX.fromHex(hexText);
        frame = WDX.parser().push(bytes)[0] || null;
      } catch {
        frame = null;
      }
      const command = frame ? frame.cmd : -1;
      if (!frame || frame.version !== 1 || bytes.length !== frame.payload.length + 8 ||
          !(command === 0x8f || (command >= 0x80 && command <= 0x86))) {
        throw new Error("请输入一帧有效的主控 MCU HEX 指令。");
      }
      const request = WDX.hex(bytes);
      const source = devSelected ? "串口屏" : "模拟器";
      if (command !== 0x81) {
        setResult(source + " · 等待应答…");
        try {
          const reply = await exchange(request, (view) => view.version === 1 &&
            ((view.command === 0xf0 && payloadOf(view)[1] === command) || (command === 0x8f ? view.command === 0xa2 : view.command === 0xf0)),
          exchangeValid);
          if (closed) return;
          setResult(source + " · " + describe(reply));
          if (command === 0x80 && reply.command === 0xf0 && payloadOf(reply)[0] === 0) WDX.entries(frame.payload).forEach(remember);
        } catch (error) {
          if (!closed) setResult(source + " · " + messageOf(error));
        }
        return;
      }
      const p = frame.payload;
      if (!p.length || p.length % 2) throw new Error("读变量报文需要包含完整的变量地址。");
      const addresses = [];
      for (let at = 0; at < p.length; at += 2) addresses.push((p[at] << 8) | p[at + 1]);
      setResult("正在读取变量…");
      try {
        const reply = await exchange(request, readMatcher(addresses), exchangeValid);
        if (closed) return;
        if (reply.command === 0xf0) throw new Error("设备拒绝读取，错误码 " + hex0x(payloadOf(reply)[2]));
        const kept = WDX.entries(payloadOf(reply)).filter((e) => addresses.includes(e.address));
        kept.forEach(remember);
        const label = (address) => {
          const v = byAddress(address);
          return v ? text(v.name) + "（" + hex0x(address) + "）" : hex0x(address);
        };
        setResult(source + " · 读取结果 · " + kept.map((e) => label(e.address) + " = " + reading(e)).join("，"));
      } catch (error) {
        if (!closed) setResult("读取失败 · " + messageOf(error));
      }
    }

    // `since`: the edit count when the read was asked for.
    async function readSelected(since = edits) {
      const v = selectedVariable();
      if (activeCommand !== 0x80 || !v || !targetConnected()) return;
      if (!canRead(v)) {
        setResult("项目未提供此变量的读取指令。");
        return;
      }
      values.delete(v.address);
      await sendManual(WDX.hex(WDX.frame(0x81, be16(v.address))));
      if (!closed && activeCommand === 0x80 && selectedVariable() === v && edits === since) refreshValueField();
    }

    // ---- command reference ----------------------------------------------
    const reference = (() => {
      const lines = ["项目指令"];
      if (!declared) lines.push("项目字典未声明命令清单，以下为常用协议命令。");
      const listed = declared ? [...new Set(commands)] : DEFAULT_COMMANDS;
      const known = new Set(GROUPS.flatMap((g) => g[1]));
      const groups = GROUPS.map(([title, order]) => [title, order.filter((c) => listed.includes(c))]);
      groups.push(["项目扩展", listed.filter((c) => !known.has(c))]);
      for (const [title, group] of groups) {
        if (!group.length) continue;
        lines.push(title);
        for (const c of group) {
          lines.push(hex0x(c) + " " + (COMMAND_NAMES[c] || "扩展指令") + " · " + (INFO[c] || "载荷和取值由项目代码定义，使用 HEX 联调。"));
        }
        if (group.some((c) => c === 0x80 || c === 0x81 || c === 0xa1)) {
          for (const v of variables) {
            const access = readable(v) && writable(v) ? "读/写" : readable(v) ? "读" : writable(v) ? "写" : "";
            lines.push([text(v.name), hex0x(v.address), v.type, access, rangeText(v), text(v.description)].filter(Boolean).join(" · "));
          }
        }
        if (group.includes(0x82)) for (const p of pages) lines.push(p.index + " · " + text(p.name));
      }
      return lines.join("\n") + "\n";
    })();
    function exportReference() {
      saveFile(new Blob([reference], { type: "text/plain;charset=utf-8" }), "项目指令.txt");
      setStatus("已导出项目指令。");
    }

    // ---- AI hand-off ----------------------------------------------------
    async function handOff() {
      if (closed) return;
      if (!session) {
        setStatus("请先连接串口屏设备，再复制串口信息。");
        return;
      }
      const id = session;
      const config = helper && helper.capabilities.wdxMcpConfig !== undefined ? helper.capabilities.wdxMcpConfig : null;
      const handOffText = [
        "请使用已连接的串口屏设备自动调试。保持 Studio 页面和串口连接打开。",
        "在运行 Studio 助手的同一台电脑上启用下方本机 MCP 配置，确认工具可用。",
        "本机串口屏调试会话 ID " + id,
        "按项目数据字典执行用户指定的测试。使用 wdx_send_frame(session, hex) 发送当前角色允许的串口屏协议 v1 报文，再用 wdx_read_frames(session, after) 读取增量报文并报告结果。",
        "项目数据字典",
        JSON.stringify(dictionary ?? {}, null, 2),
        "本机 MCP 配置",
        JSON.stringify(config, null, 2),
      ].join("\n");
      const copied = await Log.copyText(handOffText, aiRow, "串口调试信息");
      if (closed || session !== id) {
        clearHandoff();
        return;
      }
      setStatus(copied ? "已复制。粘贴到 AI 对话后，请按提示启用本机 MCP 并让 AI 调试。" : "请按 Ctrl+C 或 ⌘C 复制选中的串口信息，再粘贴到 AI 对话。");
    }

    // ---- targets --------------------------------------------------------
    function chooseTarget(kind) {
      action(async (asked) => {
        setStatus("");
        clearResult();
        simSelected = kind === "simulator" || kind === "dual";
        devSelected = kind === "device" || kind === "dual";
        if (kind !== "dual") lastSingle = kind;
        values.clear();
        if (edits === asked) refreshValueField();
        update();
        if (!devSelected && session) {
          await closeSession();
          forgetSession();
          update();
          await readSelected(asked);
        } else if (devSelected && !session) {
          await findPorts();
        } else {
          await initialSync();
          await readSelected(asked);
        }
      });
    }

    // ---- test runner ----------------------------------------------------
    runner = Tests.mount(testSection, dict, {
      docked: Boolean(host),
      history: () => history.slice(),
      log: logText,
      changed: () => update(),
      async run(body) {
        while (busy && targetConnected() && !closed) await sleep(RELEASE_STEP_MS);
        if (!targetConnected() || closed) throw new Error("连接已结束");
        busy = true;
        update();
        try {
          await waitForPoll();
          if (!targetConnected() || closed) throw new Error("连接已结束");
          return await body((hexText, matches, valid) =>
            exchange(hexText, matches, () => valid() && targetConnected() && !closed));
        } finally {
          busy = false;
          if (!closed) update();
        }
      },
    }, WDX);
    const testStart = testSection.querySelector(".wdx-test-start");
    const testStop = testSection.querySelector(".wdx-test-stop");
    const testMode = testSection.querySelector(".wdx-test-mode");
    logControls.addAction(testSection.querySelector(".wdx-test-export"));
    logControls.addAction(testStop);

    // ---- enabling -------------------------------------------------------
    function reportConnection() {
      const now = !targetConnected() ? "" : devSelected ? session : "simulator";
      if (now === testTarget) return;
      testTarget = now;
      const port = chosenPort();
      runner.connection(Boolean(now), { name: devSelected ? (port ? port.port_name : "") : "模拟器", baud: rate });
      if (now === "simulator" && !busy) setTimeout(() => action(readSelected), 0);
    }

    function update() {
      if (closed) return;
      const testing = runner ? runner.active : false;
      const blocked = acting || testing || Boolean(releasing);
      refreshButton.disabled = Boolean(session) || acting || Boolean(releasing);
      connectButton.disabled = acting || testing || Boolean(releasing) ||
        (!session && (!chosenPort() || !rateValid || !framing8N1));
      connectButton.textContent = session ? "断开串口" : "连接串口";
      connectButton.title = session ? "关闭当前联调串口" : "打开所选电脑串口";
      sendButton.disabled = !targetConnected() || blocked;
      aiButton.disabled = acting || Boolean(releasing);
      if (testStop) testStop.hidden = !testing;
      fillButton.disabled = activeCommand === null || acting || testing;
      const v = selectedVariable();
      const readOnly = activeCommand === 0x80 && v !== null && !canWrite(v);
      quickSend.disabled = sendButton.disabled || activeCommand === null || readOnly;
      quickSend.textContent = activeCommand === 0x80 ? "写入变量" : "发送指令";
      variableSelect.disabled = blocked;
      valueField.readOnly = readOnly;
      portSelect.disabled = Boolean(session) || acting;
      for (const control of [simButton, devButton, dualBox]) control.disabled = blocked;
      serialControls.hidden = !devSelected;
      for (const [button, selected, linked] of [[simButton, simSelected, simReady()], [devButton, devSelected, Boolean(session)]]) {
        button.setAttribute("aria-pressed", String(selected));
        button.dataset.connected = String(linked);
        button.setAttribute("aria-label", button.targetName + (linked ? "，已连接，" : "，未连接，") + button.targetLine);
      }
      if (runner) {
        reportConnection();
        runner.render();
      }
      try {
        if (host && typeof host.state === "function") host.state(targetConnected(), busy || testing);
      } catch {
        // the host's bookkeeping is its own
      }
    }

    // ---- wiring ---------------------------------------------------------
    function showTab(which) {
      const quick = which === "quick";
      quickTab.setAttribute("aria-selected", String(quick));
      manualTab.setAttribute("aria-selected", String(!quick));
      quickTab.tabIndex = quick ? 0 : -1;
      manualTab.tabIndex = quick ? -1 : 0;
      quickPanel.hidden = !quick;
      manualPanel.hidden = quick;
    }
    quickTab.addEventListener("click", () => showTab("quick"));
    manualTab.addEventListener("click", () => showTab("manual"));
    tabList.addEventListener("keydown", (event) => {
      const goTo = { ArrowLeft: "other", ArrowRight: "other", Home: "quick", End: "manual" }[event.key];
      if (!goTo) return;
      event.preventDefault();
      const next = goTo === "other" ? (quickPanel.hidden ? "quick" : "manual") : goTo;
      showTab(next);
      (next === "quick" ? quickTab : manualTab).focus();
    });

    closeButton.addEventListener("click", () => {
      if (host) {
        try {
          host.close();
        } catch {
          // the host decides what closing means
        }
      } else {
        root.close();
      }
    });
    if (doneButton) doneButton.addEventListener("click", () => root.close());
    if (!host) root.addEventListener("close", destroy);

    simButton.addEventListener("click", () => chooseTarget("simulator"));
    devButton.addEventListener("click", () => chooseTarget("device"));
    dualBox.addEventListener("change", () => chooseTarget(dualBox.checked ? "dual" : lastSingle));
    experimentButton.addEventListener("click", () => {
      dualLabel.hidden = !dualLabel.hidden;
      experimentButton.textContent = dualLabel.hidden ? "使用实验功能" : "关闭实验功能";
      if (dualLabel.hidden && dualBox.checked) {
        dualBox.checked = false;
        chooseTarget(lastSingle);
      }
    });
    refreshButton.addEventListener("click", () => action(findPorts));
    portSelect.addEventListener("change", () => update());
    connectButton.addEventListener("click", () => {
      if (session) release();
      else action(connect);
    });
    sendButton.addEventListener("click", () => action(() => sendManual(manualField.value)));
    fillButton.addEventListener("click", () => action(async () => {
      manualField.value = buildFrame();
    }));
    quickSend.addEventListener("click", () => action(async () => {
      const frameText = buildFrame();
      manualField.value = frameText;
      await sendManual(frameText);
    }));
    if (rwButton) {
      rwButton.addEventListener("click", () => {
        if (acting || runner.active || releasing) return;
        selectCommand(0x80);
        action(readSelected);
      });
    }
    if (pageButton) {
      pageButton.addEventListener("click", () => {
        if (acting || runner.active || releasing) return;
        selectCommand(0x82);
      });
    }
    variableSelect.addEventListener("change", () => {
      clearResult();
      refreshValueField();
      update();
      action(readSelected);
    });
    valueField.addEventListener("input", () => {
      edits++;
    });
    testButton.addEventListener("click", () => {
      if (runner.active) return;
      if (testMode && testMode.value !== "auto") {
        testMode.value = "auto";
        testMode.dispatchEvent(new Event("change"));
      }
      if (!testStart || testStart.disabled) setStatus("连接目标后即可开始自动测试。");
      else testStart.click();
    });
    referenceButton.addEventListener("click", () => action(async () => exportReference()));
    aiButton.addEventListener("click", () => {
      handOff().catch((error) => {
        if (!closed) setStatus(messageOf(error));
      });
    });

    // ---- open -----------------------------------------------------------
    if (host) {
      host.panel.append(root);
    } else {
      document.body.append(root);
      root.showModal();
    }
    if (typeof hex === "string" && hex !== "") {
      manualField.value = hex;
      showTab("manual");
    } else {
      showTab("quick");
    }
    if (rwButton) selectCommand(0x80);
    else if (pageButton) selectCommand(0x82);
    update();
    if (devSelected) action(findPorts);

    function pickVariable(mapping, point, frame) {
      try {
        if (closed || !host || !host.preview || acting || runner.active) return false;
        if (!Array.isArray(mapping) || mapping.length !== 4) return false;
        const [pageIndex, width, height, rectangles] = mapping;
        if (!frame || width !== frame.width || height !== frame.height) return false;
        if (!pages.some((p) => p.index === pageIndex) || !Array.isArray(rectangles)) return false;
        const x = point && point.x;
        const y = point && point.y;
        const hit = rectangles.find((r) => Array.isArray(r) && r.length === 5 && r.every(Number.isInteger) &&
          r[1] <= x && x < r[1] + r[3] && r[2] <= y && y < r[2] + r[4]);
        if (!hit || !rwButton) return false;
        const v = byAddress(hit[0]);
        if (!v || !(canRead(v) || canWrite(v))) return false;
        showTab("quick");
        selectCommand(0x80);
        variableSelect.value = String(v.address);
        refreshValueField();
        update();
        action(readSelected);
        valueField.focus({ preventScroll: true });
        return true;
      } catch {
        return false;
      }
    }

    return {
      release,
      destroy,
      pickVariable,
      simulatorEvents(list) {
        try {
          if (closed) return;
          if (simSelected && simReady() && Array.isArray(list)) {
            for (const item of list) {
              let frames = [];
              try {
                frames = WDX.parser().push(WDX.fromHex(String(item)));
              } catch {
                frames = [];
              }
              for (const f of frames) {
                if (f.validVersion && f.cmd >= 0xa0) {
                  const bytes = WDX.frame(f.cmd, f.payload);
                  logFrame("←", "模拟器", { version: 1, command: f.cmd, payload: WDX.hex(f.payload), hex: WDX.hex(bytes) });
                }
              }
            }
          }
          update();
        } catch {
          // a host report never breaks the tool
        }
      },
      get connected() {
        return Boolean(session);
      },
    };
  }

  const StudioWdxSerial = Object.freeze({ open });
  if (typeof module === "object" && module.exports) module.exports = StudioWdxSerial;
  else globalThis.StudioWdxSerial = StudioWdxSerial;
})();
