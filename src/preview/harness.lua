-- The preview harness: put in front of a serial-screen project's main.lua
-- when it runs in the simulator. Comment lines (like these) are dropped and
-- the rest is joined into one line when the service is built, so the line
-- numbers of the project's own main.lua stay as they are. No comment may
-- follow code on a line.
do
  local sys = require("sys")
  local count = 0
  local function report(data)
    if type(data) ~= "string" then return end
    count = count + 1
    local hex = (data:gsub(".", function(c) return string.format("%02X", c:byte()) end))
    log.info("wdx_preview", "STUDIO_WDX_EVENT", count, hex)
  end
  sys.subscribe("WDX_PC_HOST", report)
  sys.subscribe("WDX_PC_TX", report)
  sys.subscribe("WDX_PC_READY", function()
    log.info("wdx_preview", "STUDIO_WDX_PREVIEW_READY")
    sys.timerLoopStart(function()
      if io.fileSize and io.fileSize("studio_wdx_input.hex") == 0 then return end
      local f = io.open("studio_wdx_input.hex", "rb")
      if not f then return end
      local text = f:read(3101)
      f:close()
      os.remove("studio_wdx_input.hex")
      if not text or #text == 0 or #text > 3100 then return end
      text = text:gsub("%s", "")
      if #text % 2 ~= 0 or text:find("[^0-9A-Fa-f]") then return end
      local bytes = (text:gsub("..", function(h) return string.char(tonumber(h, 16)) end))
      sys.publish("WDX_PC_RX", bytes)
    end, 60)
  end)
end
