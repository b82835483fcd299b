// Log controls for any log view: pause, copy and clear buttons above it,
// and a clear that stays in force while the log keeps arriving as full
// snapshots of the service's rolling buffer. Also the clipboard copy with a
// manual-copy field as fall-back.
//
// `StudioLogControls.mount(element, paint, {clearable, onClear})` returns
// {update(text), clear(), addAction(button)}; `copyText(text, container,
// label)` resolves to whether the text was copied; `clearCopy(container)`
// removes a manual-copy field left by `copyText`.
(function () {
  "use strict";

  function clearCopy(container) {
    if (!container) return;
    for (const field of container.querySelectorAll(":scope > .studio-copy-text")) field.remove();
  }

  async function copyText(text, container, label) {
    clearCopy(container);
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
        await navigator.clipboard.writeText(text);
        return true;
      }
    } catch {
      // refused: fall back to a selected field and the copy command
    }
    if (!container || !container.isConnected) return false;
    const field = document.createElement("textarea");
    field.className = "studio-copy-text";
    field.rows = 4;
    field.readOnly = true;
    field.setAttribute("aria-label", label);
    field.value = text;
    container.append(field);
    field.focus();
    field.select();
    let copied = false;
    try {
      copied = document.execCommand("copy") === true;
    } catch {
      copied = false;
    }
    if (copied) field.remove();
    return copied;
  }

  function button(label, title) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.title = title;
    return b;
  }

  // The rest of `cleared` that starts `snapshot`, from its first position
  // where it does; nothing when none does.
  function realign(cleared, snapshot) {
    for (let i = 0; i < cleared.length; i++) {
      const rest = cleared.slice(i);
      if (rest.length <= snapshot.length && rest.every((line, k) => line === snapshot[k])) return rest;
    }
    return [];
  }

  function mount(element, paint, options = {}) {
    const draw = typeof paint === "function" ? paint : (text) => (element.textContent = text);
    const clearable = Boolean(options.clearable);
    const onClear = typeof options.onClear === "function" ? options.onClear : null;
    const state = { latest: "", shown: null, paused: false, snapshot: [], cleared: [] };

    const bar = document.createElement("div");
    bar.className = "studio-log-actions";
    const pause = button("停止日志", "暂停更新当前日志画面");
    const copy = button("复制日志", "复制当前显示的完整日志");
    const clearButton = clearable ? button("清除日志", "清空当前记录，继续接收新日志") : null;
    const status = document.createElement("span");
    status.className = "studio-log-status";
    status.setAttribute("aria-live", "polite");
    bar.append(pause, copy, ...(clearButton ? [clearButton] : []), status);
    element.before(bar);

    function render() {
      if (state.shown !== state.latest) {
        draw(state.latest);
        state.shown = state.latest;
      }
      copy.disabled = !state.shown;
    }

    function restoreStatus() {
      status.textContent = state.paused ? "日志显示已暂停" : "";
    }

    function update(text) {
      const value = String(text ?? "");
      if (clearable && !onClear) {
        state.snapshot = value.split("\n");
        state.cleared = realign(state.cleared, state.snapshot);
        state.latest = state.snapshot.slice(state.cleared.length).join("\n");
      } else {
        state.latest = value;
      }
      if (!state.paused) render();
    }

    function emptyDisplay() {
      state.latest = "";
      clearCopy(bar);
      restoreStatus();
      render();
    }

    pause.addEventListener("click", () => {
      state.paused = !state.paused;
      pause.textContent = state.paused ? "开启日志" : "停止日志";
      pause.title = state.paused ? "恢复更新日志画面" : "暂停更新当前日志画面";
      restoreStatus();
      if (!state.paused) render();
    });
    copy.addEventListener("click", async () => {
      const copied = await copyText(state.shown || "", bar, "日志文本");
      status.textContent = copied ? "已复制日志" : "请按 Ctrl+C 或 ⌘C 复制已选中的日志。";
    });
    if (clearButton) {
      clearButton.addEventListener("click", () => {
        if (onClear) onClear();
        else state.cleared = state.snapshot.slice();
        emptyDisplay();
      });
    }
    render();

    return {
      update,
      clear() {
        state.snapshot = [];
        state.cleared = [];
        emptyDisplay();
      },
      addAction(action) {
        bar.insertBefore(action, status);
      },
    };
  }

  const StudioLogControls = Object.freeze({ mount, copyText, clearCopy });
  if (typeof module === "object" && module.exports) module.exports = StudioLogControls;
  else globalThis.StudioLogControls = StudioLogControls;
})();
