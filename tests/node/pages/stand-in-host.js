// In-page stand-in for the page that hosts the serial-screen dock: a
// simulated screen behind `exchangeSimulator`, reporting every frame its
// screen sends through the dock's `simulatorEvents` as the workspace page
// does after a status poll. One exchange at a time, 3,500 ms limit.
(function () {
  "use strict";

  const LIMIT_MS = 3500;
  const view = (bytes) => {
    const f = WDX.parser().push(bytes)[0];
    return { direction: "rx", version: f.version, command: f.cmd, payload: WDX.hex(f.payload), hex: WDX.hex(bytes) };
  };

  // switches: alter(requestHex, replyBytes) -> replyBytes | null;
  //           hold(requestHex) -> true to answer only after release().
  // simulator: false leaves out exchangeSimulator (a device-only host).
  function openDocked(dictionary, { ready = true, preview = true, hex = "", simulator = true } = {}) {
    const screen = StudioWdxScreen.create(dictionary, WDX);
    const panel = document.createElement("div");
    panel.className = "dock-panel";
    document.body.append(panel);
    let pending = null;
    const host = {
      panel, preview, ready, screen, sent: [], states: [], closes: 0, switches: {}, held: null,
      close() {
        host.closes++;
        panel.hidden = true;
        return dock.release();
      },
      simulatorReady() {
        return host.ready;
      },
      state(connected, busy) {
        host.states.push([connected, busy]);
      },
      exchangeSimulator(hex, matches, valid) {
        if (!host.ready) return Promise.reject(new Error("请先运行支持串口屏联调的模拟器。"));
        if (pending || !valid()) return Promise.reject(new Error("模拟器通信正忙或已停止。"));
        host.sent.push(hex);
        const request = WDX.parser().push(WDX.fromHex(hex))[0];
        let reply = screen.receive({ command: request.cmd, version: request.version, payload: request.payload });
        if (host.switches.alter) reply = host.switches.alter(hex, reply);
        return new Promise((resolve, reject) => {
          pending = { matches, resolve, reject };
          pending.timer = setTimeout(() => {
            pending = null;
            reject(new Error("模拟器未返回匹配的应答，请查看模拟器日志。"));
          }, LIMIT_MS);
          const answer = () => {
            if (reply) host.emit(WDX.hex(reply));
          };
          if (host.switches.hold && host.switches.hold(hex)) host.held = answer;
          else setTimeout(answer, 0);
        });
      },
      // The simulated screen sends a frame: reported to the dock, and
      // settles a waiting exchange it matches.
      emit(hex) {
        dock.simulatorEvents([hex]);
        if (!pending) return;
        const v = view(WDX.fromHex(hex));
        if (pending.matches(v)) {
          clearTimeout(pending.timer);
          const done = pending;
          pending = null;
          done.resolve(v);
        }
      },
      release() {
        const answer = host.held;
        host.held = null;
        if (answer) answer();
      },
    };
    if (!simulator) delete host.exchangeSimulator;
    const dock = StudioWdxSerial.open(dictionary, hex, host);
    window.dock = dock;
    window.host = host;
    return true;
  }

  globalThis.openDocked = openDocked;
})();
