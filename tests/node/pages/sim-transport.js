// In-page test helpers: a runner transport over a simulated screen, with
// switches that alter or hold replies, and a mounted runner on it.
(function () {
  "use strict";

  const view = (bytes) => {
    const f = WDX.parser().push(bytes)[0];
    return { version: f.version, command: f.cmd, payload: WDX.hex(f.payload), hex: WDX.hex(bytes) };
  };

  // switches: alter(requestHex, replyBytes) -> replyBytes | null;
  //           hold(requestHex) -> true to wait until `valid()` turns false.
  function makeSimTransport(dictionary, { history = true } = {}) {
    const screen = StudioWdxScreen.create(dictionary, WDX);
    const lines = [];
    const transport = {
      screen, sent: [], switches: {}, changes: 0,
      log(line) {
        lines.push(line);
      },
      changed() {
        transport.changes++;
      },
      async run(body) {
        return body(exchange);
      },
    };
    if (history) transport.history = () => lines.slice();
    transport.lines = lines;
    async function exchange(hex, matches, valid) {
      transport.sent.push(hex);
      const request = WDX.parser().push(WDX.fromHex(hex))[0];
      let reply = screen.receive({ command: request.cmd, version: request.version, payload: request.payload });
      if (transport.switches.alter) reply = transport.switches.alter(hex, reply);
      if (transport.switches.hold && transport.switches.hold(hex)) {
        transport.holding = hex;
        while (valid()) await new Promise((resolve) => setTimeout(resolve, 5));
        transport.holding = null;
        throw new Error("串口操作已停止");
      }
      if (!valid()) throw new Error("串口操作已停止");
      const answer = reply && view(reply);
      if (!answer || !matches(answer)) throw new Error("模拟器未返回匹配的应答");
      return answer;
    }
    return transport;
  }

  function mountRunner(dictionary, options = {}) {
    const element = document.createElement("section");
    document.body.append(element);
    const transport = makeSimTransport(dictionary, options);
    const handle = StudioWdxTests.mount(element, dictionary, transport, WDX);
    if (options.connected !== false) handle.connection(true, { name: "模拟器", baud: 115200 });
    const rows = () => [...element.querySelectorAll(".wdx-test-row")].map((li) => ({
      name: li.querySelector(".wdx-test-name").textContent,
      state: li.querySelector(".wdx-test-state").textContent,
      message: li.querySelector(".wdx-test-details").textContent,
    }));
    const summary = () => element.querySelector(".wdx-test-summary").textContent;
    window.runner = { element, transport, handle, rows, summary };
    return true;
  }

  globalThis.makeSimTransport = makeSimTransport;
  globalThis.mountRunner = mountRunner;
})();
