-- Text helpers: split, trim, prefix and suffix tests.
local strutil = {}

-- The pieces of `text` between occurrences of the plain separator `sep`
-- (empty pieces kept).
function strutil.split(text, sep)
  local pieces = {}
  local from = 1
  while true do
    local at = string.find(text, sep, from, true)
    if not at then
      pieces[#pieces + 1] = string.sub(text, from)
      return pieces
    end
    pieces[#pieces + 1] = string.sub(text, from, at - 1)
    from = at + #sep
  end
end

-- `text` without leading and trailing white space.
function strutil.trim(text)
  return (string.gsub(text, "^%s*(.-)%s*$", "%1"))
end

function strutil.starts_with(text, prefix)
  return string.sub(text, 1, #prefix) == prefix
end

function strutil.ends_with(text, suffix)
  return suffix == "" or string.sub(text, -#suffix) == suffix
end

return strutil
