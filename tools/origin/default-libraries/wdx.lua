-- wdx: WDX v1 frames for serial-screen projects.
-- A frame is AA 55, version 01, big-endian length of command and payload,
-- the command byte, the payload, then the CRC16-MODBUS of the command and
-- payload, low byte first.
local wdx = {}

local function crc16(data)
  local crc = 0xFFFF
  for i = 1, #data do
    crc = crc ~ data:byte(i)
    for _ = 1, 8 do
      if crc & 1 ~= 0 then crc = (crc >> 1) ~ 0xA001 else crc = crc >> 1 end
    end
  end
  return crc
end

function wdx.frame(command, payload)
  payload = payload or ""
  local body = string.char(command) .. payload
  local crc = crc16(body)
  return "\xAA\x55\x01" .. string.pack(">I2", #body) .. body .. string.char(crc & 0xFF, crc >> 8)
end

-- The command and payload of one whole frame, or nil.
function wdx.parse(data)
  if #data < 7 or data:sub(1, 2) ~= "\xAA\x55" or data:byte(3) ~= 0x01 then return nil end
  local length = string.unpack(">I2", data, 4)
  if #data ~= 5 + length + 2 or length < 1 then return nil end
  local crc = crc16(data:sub(6, 5 + length))
  if data:byte(-2) ~= (crc & 0xFF) or data:byte(-1) ~= (crc >> 8) then return nil end
  return data:byte(6), data:sub(7, 5 + length)
end

return wdx
