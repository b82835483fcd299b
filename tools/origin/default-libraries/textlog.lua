-- Line logging with a tag: textlog.new("net").info("up ", 3) prints
-- "[net] I up 3". Keeps the last lines for a status screen.
local strutil = require("strutil")

local textlog = {}

function textlog.new(tag, keep)
  local log = {lines = {}, keep = keep or 20}

  local function write(level, ...)
    local parts = {}
    for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
    local line = "[" .. tag .. "] " .. level .. " " .. strutil.trim(table.concat(parts))
    print(line)
    log.lines[#log.lines + 1] = line
    if #log.lines > log.keep then table.remove(log.lines, 1) end
    return line
  end

  function log.info(...) return write("I", ...) end
  function log.warn(...) return write("W", ...) end
  function log.error(...) return write("E", ...) end
  return log
end

return textlog
