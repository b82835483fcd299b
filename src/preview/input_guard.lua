-- The input-file guard: put in front of main.lua when the project itself
-- reads studio_wdx_input.hex. While that file is empty, the rest of
-- main.lua sees it as missing; everything else goes to the real io module.
-- A chunk-level local, so the whole of main.lua sees it; inside its
-- initialiser `io` still names the real module. Joined into one line like
-- the harness.
local io = (function()
  if not io.fileSize then return io end
  local real = io
  local wrapper = setmetatable({}, {__index = real})
  wrapper.open = function(name, mode, ...)
    if name == "studio_wdx_input.hex" and mode == "rb" and real.fileSize(name) == 0 then
      return nil, "No such file or directory", 2
    end
    return real.open(name, mode, ...)
  end
  return wrapper
end)()
