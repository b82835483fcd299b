// What the hosted Studio defines before it loads source-import.js: the
// flag of a hosted project page and the connection object that finds the
// local service. `connect` answers {result, origin} of the first origin
// the probe accepts. "?safari=1" makes it Safari's.
(function () {
  "use strict";

  window.STUDIO_SOURCE_PROJECT = true;
  const query = new URLSearchParams(location.search);
  window.StudioHelperConnection = {
    safari: query.get("safari") === "1",
    safariHint: "Safari 需要允许此网站访问本地网络：打开「设置 › 网站」后允许，再点击重新连接。",
    async connect(origins, probe) {
      let last = new Error("本机助手未响应。");
      for (const origin of origins) {
        try {
          return { result: await probe(origin), origin };
        } catch (error) {
          last = error;
        }
      }
      throw last;
    },
  };
})();
