-- The page hook: replaces every "function() s.page(i) end" in a
-- serial-screen project's demo_ui.lua, so that on the PC board a page
-- switch also publishes a host frame (command 0x82, the page index as a
-- big-endian 16-bit payload). `board` and `wdx` are the project's globals.
function() if board.pc then sys.publish('WDX_PC_HOST', wdx.frame(0x82, string.pack('>I2', i))) end s.page(i) end
