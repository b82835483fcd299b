// The serial-screen protocol test runner: turns a project's data
// dictionary into test items (handshake, variable reads and writes, page
// switches), runs them over a connection its caller provides and exports a
// JSON report with the evidence and the serial log.
//
// Roles: "host" (the page is the MCU: it sends each request and checks the
// reply) and "screen" (the page stands for the screen: a real MCU sends the
// requests and `received` checks what the page answered).
//
// Everything runs on the page's event loop. A run awaits its exchanges one
// after another, so at most one request per runner is in flight. The
// generation counter makes a cancelled run's late results harmless; only a
// restore failure is still recorded, because the device may hold a changed
// value.
//
// The dictionary is outside input: names reach the page only as text, and
// members of the wrong shape count as empty.
(function () {
  "use strict";

  const LABELS = Object.freeze({
    idle: "未测试", running: "进行中", waiting: "等待 MCU", passed: "通过",
    failed: "失败", stopped: "已停止", skipped: "不可执行",
  });
  const TERMINAL = new Set(["passed", "failed", "stopped"]);
  const DEFAULT_COMMANDS = [0x80, 0x81, 0x82, 0x8f];
  const SYSTEM_READ_ONLY = new Set([2, 3, 16, 17, 18]);
  const NO_TEST_VALUE = "数据字典缺少 testValue";
  const SCREEN_WAIT_MS = 30000;
  const URL_LIFETIME_MS = 1000;

  // Small helpers the dock (wdx-serial.js, loaded after this script) uses
  // too; published as StudioWdxTests.helpers.
  const objects = (value) => (Array.isArray(value) ? value.filter((v) => v && typeof v === "object") : []);
  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const messageOf = (error) => text(error && error.message !== undefined ? error.message : error);
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const readable = (v) => v.read !== false && v.access !== "w";
  const writable = (v) => !v.readonly && !v.readOnly && v.write !== false && v.access !== "r";
  const be16 = (n) => [(n >> 8) & 0xff, n & 0xff];

  function commandsOf(dictionary) {
    const declared = Array.isArray(dictionary.commands) ? dictionary.commands : [];
    return new Set(declared.length ? declared : DEFAULT_COMMANDS);
  }

  function plan(dictionary, WDX) {
    const dict = dictionary && typeof dictionary === "object" ? dictionary : {};
    const commands = commandsOf(dict);
    const items = [];
    if (commands.has(0x8f)) items.push({ kind: "hello", name: "握手", command: 0x8f });
    for (const variable of objects(dict.variables)) {
      if (!Object.prototype.hasOwnProperty.call(WDX.types, variable.type)) continue;
      const address = variable.address;
      if (!Number.isInteger(address) || address < 0 || address > 65535) continue;
      const name = text(variable.name);
      if (commands.has(0x81) && readable(variable)) {
        items.push({ kind: "read", name: "读变量 · " + name, command: 0x81, variable });
      }
      if (commands.has(0x80) && writable(variable) && !SYSTEM_READ_ONLY.has(address)) {
        let hostBlocked = "";
        if (!readable(variable)) hostBlocked = "变量只写，无法读取并恢复原值";
        else if (!commands.has(0x81)) hostBlocked = "项目未声明读变量，无法回读验证";
        else if (!("testValue" in variable)) hostBlocked = NO_TEST_VALUE;
        items.push({ kind: "write", name: "写变量 · " + name, command: 0x80, variable, hostBlocked });
      }
    }
    if (commands.has(0x82)) {
      for (const page of objects(dict.pages)) {
        if (!Number.isInteger(page.index) || page.index < 1 || page.index > 65535) continue;
        items.push({ kind: "page", name: "切页 · " + text(page.name), command: 0x82, page });
      }
    }
    return items;
  }

  function el(tag, props, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else node.setAttribute(key, value);
    }
    for (const child of children || []) node.append(child);
    return node;
  }

  // Offers `blob` as a download named `name`.
  function saveFile(blob, name) {
    const url = URL.createObjectURL(blob);
    const link = el("a", { href: url, download: name });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), URL_LIFETIME_MS);
  }

  function expectedReply(command) {
    return command === 0x8f ? 0xa2 : command === 0x81 ? 0xa1 : 0xf0;
  }

  // Whether `reply` answers `command`: its acknowledgement, or the reply
  // the command expects.
  function answers(WDX, command, reply) {
    if (!reply || reply.version !== 1) return false;
    if (reply.command === 0xf0) {
      const p = WDX.fromHex(reply.payload);
      if (p.length >= 2 && p[1] === command) return true;
    }
    return reply.command === expectedReply(command);
  }

  // Checks a reply to `command`; for reads, returns the variable's value.
  function check(WDX, command, reply, variable) {
    const p = WDX.fromHex(reply.payload);
    if (reply.command === 0xf0 && ((p.length !== 3 && p.length !== 5) || p[0] !== 0 || p[2] !== 0)) {
      throw new Error("设备返回错误 " + reply.payload);
    }
    if (command === 0x8f && (reply.command !== 0xa2 || p.length !== 6 || p[0] !== 1)) throw new Error("握手应答无效");
    if (command !== 0x81) return undefined;
    if (reply.command !== 0xa1) throw new Error("缺少变量回包");
    const found = WDX.entries(p).find((e) => e.address === variable.address && e.type === variable.type);
    if (!found || (found.value === null && found.type !== "STR")) throw new Error("回包未包含匹配的变量地址和类型");
    return found.value === null ? "" : found.value;
  }

  function mount(element, dictionary, transport, WDX = globalThis.WDX) {
    const dict = dictionary && typeof dictionary === "object" ? dictionary : {};
    const items = plan(dict, WDX);
    const docked = Boolean(transport.docked && transport.toolbar);
    const state = {
      role: "host", mode: "auto", active: false, generation: 0, started: false,
      startedAt: null, finishedAt: null, runPort: null, connected: false, details: null,
      timer: null, rows: [],
    };

    const heading = el("h3", { text: "自动测试结果" });
    const modeSelect = el("select", { className: "wdx-test-mode" }, [new Option("自动测试", "auto"), new Option("手动测试", "manual")]);
    const modeLabel = el("label", { className: "wdx-test-mode-label" }, [document.createTextNode("测试方式 "), modeSelect]);
    const startButton = el("button", { type: "button", className: "wdx-test-start", title: "运行所有可用测试项",
      text: docked ? "开始自动测试" : "开始测试" });
    const stopButton = el("button", { type: "button", className: "wdx-test-stop", title: "停止当前自动测试", text: "停止测试" });
    const exportButton = el("button", { type: "button", className: "wdx-test-export", title: "导出测试结果和串口收发记录",
      text: docked ? "导出报告" : "导出日志" });
    const summary = el("div", { className: "wdx-test-summary", "aria-live": "polite" });
    const list = el("ol", { className: "wdx-test-rows" });
    const bar = el("div", { className: "wdx-test-bar" }, [modeLabel, startButton, stopButton, exportButton, summary]);
    if (docked) {
      modeLabel.hidden = true;
      transport.toolbar.append(startButton, stopButton, exportButton, summary);
      element.append(heading, modeLabel, list);
    } else {
      element.append(heading, bar, list);
    }

    const log = (line) => {
      if (typeof transport.log === "function") transport.log(line);
    };
    const notify = () => {
      if (typeof transport.changed === "function") transport.changed();
    };
    const history = () => (typeof transport.history === "function" ? transport.history() : null);

    function reason(row) {
      if (state.role !== "host") return "";
      const blocked = row.item.hostBlocked || "";
      if (blocked === NO_TEST_VALUE && state.mode === "manual" &&
          (row.input.value !== "" || row.item.variable.type === "STR")) return "";
      return blocked;
    }

    function setState(row, name, message, quiet) {
      row.state = name;
      row.message = message || "";
      row.finishedAt = TERMINAL.has(name) ? new Date().toISOString() : null;
      if (!quiet) log(row.item.name + " · " + LABELS[name] + (row.message ? " · " + row.message : ""));
      render();
    }

    function buildRow(item) {
      const input = el("input", { type: "text", className: "wdx-test-value", placeholder: "测试值", "aria-label": "测试值 · " + item.name });
      if (item.variable && "testValue" in item.variable) input.value = text(item.variable.testValue);
      const button = el("button", { type: "button", className: "wdx-test-run" });
      const nameEl = el("span", { className: "wdx-test-name", text: item.name });
      const stateEl = el("span", { className: "wdx-test-state" });
      const details = el("div", { className: "wdx-test-details" });
      const li = el("li", { className: "wdx-test-row" }, [nameEl, stateEl, input, button, details]);
      const row = { item, state: "idle", message: "", evidence: [], finishedAt: null, li, stateEl, input, button, details };
      input.addEventListener("input", () => {
        if (row.state !== "idle" && row.state !== "skipped") return;
        const why = reason(row);
        setState(row, why ? "skipped" : "idle", why, true);
      });
      button.addEventListener("click", () => run([row]));
      return row;
    }

    function counts() {
      const c = { passed: 0, failed: 0, idle: 0, skipped: 0 };
      for (const row of state.rows) if (row.state in c) c[row.state]++;
      return c;
    }

    function summaryText() {
      const c = counts();
      let line = "共 " + state.rows.length + " 项 · 通过 " + c.passed + " · 失败 " + c.failed +
        " · 待测试 " + c.idle + " · 不可执行 " + c.skipped;
      if (state.active) line += " · 测试中";
      else if (state.finishedAt) line += " · 本轮结束";
      return line;
    }

    function render() {
      const manual = state.mode === "manual";
      startButton.hidden = manual;
      startButton.disabled = !(state.rows.length && state.connected && !state.active);
      stopButton.disabled = !state.active;
      const logLines = history();
      exportButton.disabled = state.active || (!state.started && !(logLines && logLines.length));
      modeSelect.disabled = state.active;
      modeSelect.value = state.mode;
      summary.textContent = summaryText();
      for (const row of state.rows) {
        row.li.dataset.state = row.state;
        row.stateEl.textContent = LABELS[row.state];
        row.details.textContent = row.message;
        row.button.hidden = !manual;
        row.button.textContent = state.role === "screen" ? "等待 MCU 指令" : "测试";
        row.button.disabled = !state.connected || state.active || Boolean(reason(row));
        row.input.hidden = !(row.item.kind === "write" && state.role === "host" && manual);
      }
    }

    function rebuild() {
      list.replaceChildren();
      state.rows = items.map(buildRow);
      for (const row of state.rows) {
        const why = reason(row);
        if (why) setState(row, "skipped", why, true);
        list.append(row.li);
      }
    }

    function end() {
      if (!state.active) return;
      clearTimeout(state.timer);
      state.timer = null;
      state.active = false;
      state.finishedAt = new Date().toISOString();
      render();
      notify();
      log("自动测试结束 · " + summaryText());
    }

    // One request of a host case: sent through `exchange`, its evidence
    // recorded, its reply checked.
    async function ask(row, exchange, command, payload, valid) {
      const request = WDX.hex(WDX.frame(command, payload));
      const reply = await exchange(request, (frame) => answers(WDX, command, frame), valid);
      row.evidence.push({ request, response: reply.hex });
      return check(WDX, command, reply, row.item.variable);
    }

    async function writeCase(row, exchange, valid) {
      const variable = row.item.variable;
      const raw = state.mode === "manual" ? row.input.value : variable.testValue;
      if (variable.type !== "STR" && text(raw).trim() === "") throw new Error("请填写数字测试值");
      const encoded = WDX.entry(variable.address, variable.type, text(raw));
      const decoded = WDX.entries(encoded)[0].value;
      const expected = decoded === null ? "" : decoded;
      const read = (validity) => ask(row, exchange, 0x81, be16(variable.address), validity);
      const original = await read(valid);
      if (original === expected) return { skip: true, message: "测试值等于当前值，无法验证写入变化" };
      let failure = null;
      try {
        await ask(row, exchange, 0x80, encoded, valid);
        const actual = await read(valid);
        if (actual !== expected) failure = new Error("期望 " + expected + "，实际 " + actual);
      } catch (error) {
        failure = error;
      }
      if (state.connected) {
        // The restore runs even after a cancel, while the connection lasts.
        const open = () => state.connected;
        try {
          await ask(row, exchange, 0x80, WDX.entry(variable.address, variable.type, original), open);
          const back = await read(open);
          if (back !== original) throw new Error("回读值 " + back);
        } catch (error) {
          const restore = new Error("恢复原值失败 · " + messageOf(error));
          restore.restore = true;
          throw restore;
        }
      }
      if (failure) throw failure;
      return { message: "写入并回读 " + expected };
    }

    async function runCase(row, exchange, valid) {
      const item = row.item;
      switch (item.kind) {
        case "hello":
          await ask(row, exchange, 0x8f, [], valid);
          return {};
        case "page":
          await ask(row, exchange, 0x82, be16(item.page.index), valid);
          return {};
        case "read":
          return { message: "读回 " + (await ask(row, exchange, 0x81, be16(item.variable.address), valid)) };
        default:
          return writeCase(row, exchange, valid);
      }
    }

    function skipRest(selected, from, message) {
      for (const later of selected.slice(from)) if (later.state === "idle") setState(later, "skipped", message);
    }

    async function hostRun(selected, generation) {
      const current = () => state.generation === generation;
      try {
        await transport.run(async (exchange) => {
          for (let i = 0; i < selected.length; i++) {
            if (!current()) break;
            const row = selected[i];
            if (reason(row)) continue;
            setState(row, "running");
            try {
              const result = await runCase(row, exchange, current);
              if (current()) setState(row, result.skip ? "skipped" : "passed", result.message);
            } catch (error) {
              if (current() || error.restore) setState(row, "failed", messageOf(error));
              if (error.restore) {
                skipRest(selected, i + 1, "恢复原值失败，本轮已停止");
                break;
              }
              if (current() && state.mode === "auto" && row.item.kind === "hello") {
                skipRest(selected, i + 1, "握手失败，本轮未执行");
                break;
              }
            }
          }
        });
      } catch (error) {
        for (const row of selected) {
          if (row.state === "idle" || row.state === "running") setState(row, "failed", messageOf(error));
        }
      }
      end();
    }

    function run(selected) {
      if (!state.connected || state.active || !selected.length) return;
      if (state.mode === "auto" || !state.started) {
        state.startedAt = new Date().toISOString();
        state.runPort = state.details;
        state.started = true;
      }
      state.finishedAt = null;
      const generation = ++state.generation;
      state.active = true;
      notify();
      for (const row of selected) {
        row.evidence = [];
        const why = reason(row);
        setState(row, why ? "skipped" : "idle", why, true);
      }
      log("开始自动测试 · " + selected.length + " 项");
      for (const row of selected) if (row.state === "skipped") log(row.item.name + " · " + LABELS.skipped + " · " + row.message);
      if (state.role === "screen") {
        for (const row of selected) setState(row, "waiting", "等待真实 MCU 发送对应指令");
        state.timer = setTimeout(() => {
          if (state.generation !== generation) return;
          for (const row of state.rows) {
            if (row.state === "waiting" || row.state === "running") setState(row, "failed", "等待 MCU 指令超时");
          }
          end();
        }, SCREEN_WAIT_MS);
        return;
      }
      hostRun(selected, generation);
    }

    // Whether an MCU request is the one `item` waits for.
    function requested(item, frame) {
      if (frame.version !== 1 || frame.command !== item.command) return false;
      const p = WDX.fromHex(frame.payload);
      switch (item.kind) {
        case "hello":
          return p.length === 0;
        case "page":
          return p.length >= 2 && ((p[0] << 8) | p[1]) === item.page.index;
        case "read":
          for (let at = 0; at + 1 < p.length; at += 2) if (((p[at] << 8) | p[at + 1]) === item.variable.address) return true;
          return false;
        default:
          try {
            return WDX.entries(p).some((e) => e.address === item.variable.address && e.type === item.variable.type);
          } catch {
            return false;
          }
      }
    }

    function received(frame, response) {
      if (!state.active || state.role !== "screen") return;
      for (const row of state.rows) {
        if ((row.state !== "waiting" && row.state !== "running") || !requested(row.item, frame)) continue;
        row.evidence.push({ request: frame.hex, response: response ? response.hex : "" });
        try {
          if (!answers(WDX, row.item.command, response)) throw new Error("屏端回包不符合预期");
          const value = check(WDX, row.item.command, response, row.item.variable);
          setState(row, "passed", row.item.kind === "read" ? "已回包 " + value : "已收到请求并发送应答");
        } catch (error) {
          setState(row, "failed", messageOf(error));
        }
      }
      if (!state.rows.some((row) => row.state === "waiting" || row.state === "running")) end();
    }

    function cancel(reasonText = "已停止") {
      state.generation++;
      for (const row of state.rows) {
        if (row.state === "running" || (state.role === "screen" && row.state === "waiting")) setState(row, "stopped", reasonText);
      }
      // A host run ends by itself after its current exchange and restore.
      if (state.active && state.role === "screen") end();
      render();
    }

    function reset(role) {
      cancel();
      state.role = role === "screen" ? "screen" : "host";
      state.startedAt = state.finishedAt = state.runPort = null;
      state.started = false;
      rebuild();
      render();
    }

    function report() {
      const rows = state.rows;
      const project = typeof dict.projectName === "string" ? dict.projectName : typeof dict.name === "string" ? dict.name : "";
      const outcome = rows.every((r) => r.state === "passed") ? "passed"
        : rows.some((r) => r.state === "failed") ? "failed" : "incomplete";
      const doc = {
        project, role: state.role, mode: state.started ? state.mode : "manual",
        port: state.runPort || state.details || null, startedAt: state.startedAt, finishedAt: state.finishedAt, outcome,
        tests: rows.map((r) => ({ test: r.item.name, state: r.state, message: r.message, finishedAt: r.finishedAt,
          evidence: r.evidence.slice() })),
      };
      const lines = history();
      if (lines) doc.serialLog = lines.slice();
      return doc;
    }

    function exportReport() {
      saveFile(new Blob([JSON.stringify(report(), null, 2)], { type: "application/json" }), "WDX-test-report.json");
    }

    modeSelect.addEventListener("change", () => {
      if (state.active) return;
      state.mode = modeSelect.value === "manual" ? "manual" : "auto";
      reset(state.role);
    });
    startButton.addEventListener("click", () => {
      if (startButton.disabled) return;
      if (typeof transport.showResults === "function") transport.showResults();
      run(state.rows);
    });
    stopButton.addEventListener("click", () => cancel());
    exportButton.addEventListener("click", exportReport);

    reset("host");

    return {
      reset,
      received,
      cancel,
      render,
      get active() {
        return state.active;
      },
      connection(connected, details) {
        state.connected = Boolean(connected);
        state.details = connected ? details || null : state.details;
        if (!connected) cancel("串口连接已结束");
        render();
      },
    };
  }

  const helpers = Object.freeze({ el, saveFile, objects, text, messageOf, readable, writable, be16 });
  const StudioWdxTests = Object.freeze({ plan, mount, sleep, helpers });
  if (typeof module === "object" && module.exports) module.exports = StudioWdxTests;
  else globalThis.StudioWdxTests = StudioWdxTests;
})();
