// Collapsible, resizable page panels whose state the browser remembers.
//
// `installWorkbenchPanels(host)` turns the host's direct children that have
// a `data-panel` name and an h2 or h3 heading into panels: a toggle in the
// heading, the rest in a content element, and two edges (height, width)
// that resize by pointer or arrow keys. The state is kept in local storage
// under "norvex.panel.<layout>.<panel>" as {height, width, collapsed}. At
// load it runs on every element carrying `data-panel-layout`.
(function () {
  "use strict";

  const TEXT = Object.freeze({ adjust: "调整", height: "高度", width: "宽度" });
  const HEIGHT_MIN = 92;
  const HEIGHT_MAX = 1600;
  const WIDTH_MIN = 145;
  const KEY_STEP = 16;

  function readState(key) {
    const state = { height: null, width: null, collapsed: false };
    try {
      const saved = JSON.parse(localStorage.getItem(key));
      if (saved && typeof saved === "object") {
        if (Number.isFinite(saved.height)) state.height = saved.height;
        if (Number.isFinite(saved.width)) state.width = saved.width;
        state.collapsed = saved.collapsed === true;
      }
    } catch {
      // missing or malformed: the defaults
    }
    return state;
  }

  function writeState(key, state) {
    try {
      localStorage.setItem(key, JSON.stringify({ height: state.height, width: state.width, collapsed: state.collapsed }));
    } catch {
      // storage refused: the panel still works for this page
    }
  }

  function edge(kind, title) {
    const element = document.createElement("div");
    element.className = "workbench-panel-edge edge-" + kind;
    element.tabIndex = 0;
    element.setAttribute("role", "separator");
    element.setAttribute("aria-orientation", kind === "height" ? "horizontal" : "vertical");
    element.setAttribute("aria-label", TEXT.adjust + title + TEXT[kind]);
    return element;
  }

  function installPanel(host, panel) {
    const name = panel.dataset.panel;
    const heading = panel.querySelector(":scope > h2, :scope > h3");
    const key = "norvex.panel." + host.dataset.panelLayout + "." + name;
    const state = readState(key);
    const title = heading.textContent.trim();

    const actions = [...panel.children].filter((child) => child.hasAttribute("data-panel-action"));
    const content = document.createElement("div");
    content.className = "workbench-panel-content";
    content.id = "panel-content-" + name;
    content.append(...[...panel.children].filter((child) => child !== heading && !actions.includes(child)));

    const toggle = document.createElement("button");
    toggle.type = "button";
    toggle.className = "workbench-panel-toggle";
    toggle.textContent = title;
    toggle.setAttribute("aria-controls", content.id);
    heading.replaceChildren(toggle);
    heading.classList.add("workbench-panel-heading");
    if (actions.length) {
      const bar = document.createElement("div");
      bar.className = "workbench-panel-toolbar";
      heading.replaceWith(bar);
      bar.append(heading, ...actions);
    }
    panel.append(content);
    panel.classList.add("workbench-panel");

    function paint() {
      panel.classList.toggle("is-collapsed", state.collapsed);
      toggle.setAttribute("aria-expanded", String(!state.collapsed));
      if (!state.collapsed && state.height !== null) {
        panel.style.height = state.height + "px";
        panel.setAttribute("data-custom-height", "");
      } else {
        panel.style.removeProperty("height");
        panel.removeAttribute("data-custom-height");
      }
      if (name === "simulator") {
        if (state.height !== null) panel.style.setProperty("--preview-screen-height", Math.max(80, state.height - 100) + "px");
        else panel.style.removeProperty("--preview-screen-height");
      }
      if (state.width !== null) panel.style.width = state.width + "px";
      else panel.style.removeProperty("width");
    }

    function bounded(kind, value) {
      if (kind === "height") return Math.round(Math.min(HEIGHT_MAX, Math.max(HEIGHT_MIN, value)));
      const container = panel.parentElement.getBoundingClientRect();
      const room = container.right - panel.getBoundingClientRect().left;
      return Math.round(Math.max(WIDTH_MIN, Math.min(room, value)));
    }

    function size(kind) {
      const saved = state[kind];
      if (saved !== null) return saved;
      const box = panel.getBoundingClientRect();
      return kind === "height" ? box.height : box.width;
    }

    function resize(kind, value, save) {
      state[kind] = bounded(kind, value);
      paint();
      if (save) writeState(key, state);
    }

    toggle.addEventListener("click", () => {
      state.collapsed = !state.collapsed;
      paint();
      writeState(key, state);
    });

    for (const kind of ["height", "width"]) {
      const element = edge(kind, title);
      let drag = null;
      element.addEventListener("pointerdown", (event) => {
        if (!event.isPrimary || event.button !== 0) return;
        event.preventDefault();
        element.setPointerCapture(event.pointerId);
        drag = { pointerId: event.pointerId, start: size(kind), x: event.clientX, y: event.clientY };
      });
      element.addEventListener("pointermove", (event) => {
        if (!drag || drag.pointerId !== event.pointerId) return;
        const moved = kind === "height" ? event.clientY - drag.y : event.clientX - drag.x;
        resize(kind, drag.start + moved, false);
      });
      const end = (event) => {
        if (!drag || drag.pointerId !== event.pointerId) return;
        drag = null;
        writeState(key, state);
      };
      element.addEventListener("pointerup", end);
      element.addEventListener("pointercancel", end);
      element.addEventListener("lostpointercapture", end);
      element.addEventListener("keydown", (event) => {
        const keys = kind === "height" ? { ArrowUp: -1, ArrowDown: 1 } : { ArrowLeft: -1, ArrowRight: 1 };
        const direction = keys[event.key];
        if (!direction) return;
        event.preventDefault();
        resize(kind, size(kind) + direction * KEY_STEP, true);
      });
      element.addEventListener("dblclick", () => {
        state[kind] = null;
        paint();
        writeState(key, state);
      });
      panel.append(element);
    }
    paint();
  }

  function installWorkbenchPanels(host) {
    if (!host || !host.dataset || !host.dataset.panelLayout) return;
    for (const panel of [...host.children]) {
      if (!panel.dataset.panel || panel.classList.contains("workbench-panel")) continue;
      if (!panel.querySelector(":scope > h2, :scope > h3")) continue;
      installPanel(host, panel);
    }
  }

  globalThis.installWorkbenchPanels = installWorkbenchPanels;
  for (const host of document.querySelectorAll("[data-panel-layout]")) installWorkbenchPanels(host);
})();
