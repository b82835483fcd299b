// A simulated serial screen built from a project's data dictionary: it
// answers MCU-side WDX v1 requests the way a real screen does, so the
// browser tools can be exercised without a device.
//
// `StudioWdxScreen.create(dictionary, protocol = WDX)` returns
// {receive(request), ready(), variables, currentPage}. `receive` takes
// {command, version, payload (bytes)} and returns the reply frame as bytes,
// or null when the screen stays silent. The dictionary is outside input:
// members that are not arrays count as empty, elements that are not
// objects are skipped.
//
// One classic script with no imports: a module export where a module
// system exists, else the global `StudioWdxScreen`.
(function () {
  "use strict";

  const kMaxPayload = 1024;
  const kReadyPayload = [0x01, 0x31, 0x2e, 0x30, 0x00, 0x00];  // v1, "1.0", reserved

  function list(value) {
    return Array.isArray(value) ? value.filter((item) => item && typeof item === "object") : [];
  }

  function create(dictionary, protocol = globalThis.WDX) {
    const dict = dictionary && typeof dictionary === "object" ? dictionary : {};
    const variables = new Map();
    for (const variable of list(dict.variables)) {
      const address = variable.address;
      if (!Number.isInteger(address) || address < 0 || address > 65535) continue;
      const value = "initial" in variable ? variable.initial : variable.type === "STR" ? "" : 0;
      variables.set(address, Object.assign({}, variable, { value }));
    }
    const pages = new Map();
    for (const page of list(dict.pages)) {
      if (Number.isInteger(page.index) && !pages.has(page.index)) pages.set(page.index, String(page.name ?? ""));
    }
    let current = pages.size ? pages.keys().next().value : null;

    const ack = (command, code) => protocol.frame(0xf0, [code === 0 ? 0 : 1, command, code]);
    const ready = () => protocol.frame(0xa2, kReadyPayload);

    function write(payload) {
      let list;
      try {
        list = protocol.entries(payload);
      } catch {
        return 2;
      }
      if (!list.length) return 2;
      if (list.some((e) => !variables.has(e.address))) return 3;
      if (list.some((e) => variables.get(e.address).type !== e.type)) return 4;
      if (list.some((e) => e.value === null && e.type !== "STR")) return 2;
      for (const e of list) variables.get(e.address).value = e.value === null ? "" : e.value;
      return 0;
    }

    function read(payload) {
      if (!payload.length || payload.length % 2 || payload.length > 32) return ack(0x81, 2);
      const parts = [];
      let size = 0;
      for (let at = 0; at < payload.length; at += 2) {
        const address = (payload[at] << 8) | payload[at + 1];
        const variable = variables.get(address);
        let part;
        if (!variable) {
          part = Uint8Array.of(payload[at], payload[at + 1], 0x01, 0x00, 0x00);
        } else {
          try {
            part = protocol.entry(address, variable.type, variable.value);
          } catch {
            return ack(0x81, 7);
          }
        }
        size += part.length;
        if (size > kMaxPayload) return ack(0x81, 7);
        parts.push(part);
      }
      const out = new Uint8Array(size);
      let at = 0;
      for (const part of parts) {
        out.set(part, at);
        at += part.length;
      }
      return protocol.frame(0xa1, out);
    }

    function receive(request) {
      const command = request.command;
      const payload = request.payload instanceof Uint8Array ? request.payload : Uint8Array.from(request.payload || []);
      if (request.version !== 1) return ack(command, 5);
      switch (command) {
        case 0x8f:
          return payload.length ? ack(command, 2) : ready();
        case 0x82: {
          if (payload.length !== 2) return ack(command, 2);
          const index = (payload[0] << 8) | payload[1];
          if (!pages.has(index)) return ack(command, 7);
          current = index;
          return ack(command, 0);
        }
        case 0x80:
          return ack(command, write(payload));
        case 0x81:
          return read(payload);
        default:
          return command < 0xa0 ? ack(command, 6) : null;
      }
    }

    return {
      receive,
      ready,
      variables,
      get currentPage() {
        return current === null ? "" : pages.get(current);
      },
    };
  }

  const StudioWdxScreen = Object.freeze({ create });
  if (typeof module === "object" && module.exports) module.exports = StudioWdxScreen;
  else globalThis.StudioWdxScreen = StudioWdxScreen;
})();
