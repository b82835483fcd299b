-- A first-in, first-out queue with constant-time push and pop.
local queue = {}
queue.__index = queue

function queue.new()
  return setmetatable({first = 1, last = 0, items = {}}, queue)
end

function queue:push(value)
  self.last = self.last + 1
  self.items[self.last] = value
end

-- The oldest value, or nil when the queue is empty.
function queue:pop()
  if self.first > self.last then return nil end
  local value = self.items[self.first]
  self.items[self.first] = nil
  self.first = self.first + 1
  return value
end

function queue:size()
  return self.last - self.first + 1
end

return queue
