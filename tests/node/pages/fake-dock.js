// A recording stand-in for the serial-screen dock (served in place of
// /web/js/wdx-serial.js): the page's side of the dock contract is what is
// tested. `window.fakeDock` keeps every open and handle call; the host the
// page passed is `fakeDock.host`.
(function () {
  "use strict";
  const record = { opens: [], calls: [], host: null, handles: 0 };
  globalThis.fakeDock = record;
  globalThis.StudioWdxSerial = {
    open(dictionary, hex, host) {
      record.opens.push({ dictionary, hex, preview: host && host.preview, members: Object.keys(host || {}).sort() });
      record.host = host;
      const handle = record.handles++;
      const note = (name, ...args) => record.calls.push({ handle, name, args });
      const panel = document.createElement("section");
      panel.className = "fake-dock";
      panel.textContent = "fake dock";
      panel.style.minHeight = "200px";
      host.panel.append(panel);
      return {
        release() {
          note("release");
          return Promise.resolve();
        },
        destroy() {
          note("destroy");
          panel.remove();
        },
        simulatorEvents(list) {
          note("simulatorEvents", list);
        },
        pickVariable(mapping, point, screen) {
          note("pickVariable", mapping, point, screen);
          return false;
        },
        get connected() {
          return false;
        },
      };
    },
  };
})();
