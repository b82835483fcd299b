// The stand-in's project page: every member of StudioSourceImport the
// hosted Studio uses, as controls, and test hooks in `window.standIn`:
// `received` (every window message: origin, type and its fields, blobs as
// {blob: size, type}), `events` (the rows of each norvex:source-projects
// event), and `settled` (results and errors of the controls, in order).
// "?manual=1" skips the project sync on load.
(function () {
  "use strict";

  const $ = (id) => document.getElementById(id);
  const config = window.STAND_IN;
  const source = window.StudioSourceImport;
  const standIn = { received: [], events: [], settled: [] };
  window.standIn = standIn;

  function plain(value) {
    if (value instanceof Blob) return { blob: value.size, type: value.type, name: value.name };
    if (Array.isArray(value)) return value.map(plain);
    if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
    return value;
  }

  function item(text) {
    const li = document.createElement("li");
    li.textContent = text;
    return li;
  }

  function status(text) {
    $("status").textContent = text;
  }

  // Runs a control; its result or error is shown and kept in `settled`.
  function settle(what, promise) {
    return Promise.resolve(promise).then((value) => {
      standIn.settled.push({ what, value: plain(value) });
      return value;
    }, (error) => {
      standIn.settled.push({ what, error: error.message });
      status(error.message);
      throw error;
    });
  }

  window.addEventListener("message", (event) => {
    const data = plain(event.data);
    standIn.received.push({ origin: event.origin, type: data && data.type, data });
    $("received").append(item(event.origin + " · " + (data && data.type)));
  });

  function button(text, onClick) {
    const node = document.createElement("button");
    node.type = "button";
    node.textContent = text;
    node.addEventListener("click", onClick);
    return node;
  }

  function showRows(rows) {
    $("local-projects").replaceChildren(...rows.map((row) => {
      const li = item(row.name + " ");
      li.dataset.id = row.id;
      li.append(
        button("打开", () => settle("openProject", source.openProject(row.id)).catch(() => {})),
        button("删除", () => settle("deleteProject", source.deleteProject(row.id)).catch(() => {})),
      );
      return li;
    }));
  }

  window.addEventListener("norvex:source-projects", (event) => {
    standIn.events.push(event.detail);
    showRows(event.detail);
  });

  if (!source) {
    status("无法从本机服务加载 source-import.js。");
    return;
  }

  const sync = () => settle("syncProjects", source.syncProjects()).then((count) => status("已同步 " + count + " 个本机项目。"), () => {});
  $("sync-projects").addEventListener("click", sync);
  $("local-file").addEventListener("change", (event) => {
    const file = event.target.files[0];
    event.target.value = "";
    if (file) source.open(file);
  });

  function openCloud(project) {
    status("");
    settle("openCloudProject", source.openCloudProject(project, () => openCloud(project))).then((opened) => {
      if (opened) status("已在本机工作区打开 " + opened.name + "。");
    }, () => {});
  }
  $("cloud-projects").replaceChildren(...config.projects.map((project) => {
    const li = item(project.name + " ");
    li.append(button("打开云端项目", () => openCloud(project)));
    return li;
  }));

  source.listProjects().then(showRows, () => {});
  if (new URLSearchParams(location.search).get("manual") !== "1") sync();
})();
