// The stand-in's embed page: the workspace page in a frame as the hosted
// Studio embeds it, buttons that post the embedding messages, and the
// messages received in `window.embed.received` (blobs as {blob: size,
// type, head}: their first four bytes as text).
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const config = window.STAND_IN;
  const frame = $("workspace");
  const source = new URL("/web/source-workspace.html", config.serviceOrigin);
  source.searchParams.set("embed", "1");
  source.searchParams.set("from", config.origin);
  for (const [key, value] of new URLSearchParams(location.search)) {
    if (["project", "draft", "action"].includes(key)) source.searchParams.set(key, value);
  }

  const embed = {
    received: [],
    post(type, fields = {}) {
      frame.contentWindow.postMessage({ type, ...fields }, config.serviceOrigin);
    },
  };
  window.embed = embed;

  async function plain(value) {
    if (value instanceof Blob) {
      const head = new TextDecoder().decode(await value.slice(0, 4).arrayBuffer());
      return { blob: value.size, type: value.type, head };
    }
    if (value && typeof value === "object") {
      const out = {};
      for (const [key, field] of Object.entries(value)) out[key] = await plain(field);
      return out;
    }
    return value;
  }

  window.addEventListener("message", async (event) => {
    if (event.source !== frame.contentWindow) return;
    const data = await plain(event.data);
    embed.received.push({ origin: event.origin, type: data && data.type, data });
    const li = document.createElement("li");
    li.textContent = (data && data.type) + (data && data.label ? " · " + data.label : "");
    $("received").append(li);
  });

  $("flash-open").addEventListener("click", () => embed.post("studio-flash-open"));
  $("wdx-dock").addEventListener("click", () => embed.post("studio-wdx-dock", {
    dictionary: { protocol: "WDX", version: 1, variables: [], pages: [{ index: 1, name: "主页" }], commands: [] },
  }));
  $("run-logs").addEventListener("click", () => embed.post("studio-device-run-logs", {
    message: "第 1 轮 · 通过", logs: ["I/user.main 自动验证开始", "W/user.main 电压偏低", "I/user.main 自动验证结束"],
  }));
  frame.src = source.href;
})();
