// The mock serial-port script, in a file of its own so that tools can
// print it without the preview machinery.
#include <fmt/core.h>

#include "wdx_acceptance/simulate.h"

namespace wdx_acceptance {
namespace {

// Appends `bytes` as a Lua string literal, every byte a decimal escape.
void append_lua_bytes(std::string& out, const wdx::Bytes& bytes) {
  out.push_back('"');
  for (unsigned char b : bytes) out.append(fmt::format("\\{:03d}", b));
  out.push_back('"');
}

}  // namespace

std::string harness(unsigned uart, const std::vector<Case>& cases) {
  std::string packets;
  for (const auto& c : cases) {
    if (!packets.empty()) packets.push_back(',');
    append_lua_bytes(packets, c.send);
  }
  return fmt::format(
      "do local sys=require \"sys\" local port={} local packets={{{}}} local queue=\"\" local callback=nil "
      "local step=0 local old=uart or {{}} "
      "uart=setmetatable({{"
      "setup=function(id,...) if id~=port then return old.setup(id,...) end return 0 end,"
      "on=function(id,event,fn,...) if id~=port then return old.on(id,event,fn,...) end "
      "if event==\"receive\" then callback=fn end end,"
      "read=function(id,count,...) if id~=port then return old.read(id,count,...) end "
      "count=count or #queue local out=queue:sub(1,count) queue=queue:sub(count+1) return out end,"
      "write=function(id,data,...) if id~=port then return old.write(id,data,...) end "
      "if step>0 then local hex={{}} for i=1,#data do hex[#hex+1]=string.format(\"%02X\",data:byte(i)) end "
      "log.info(\"wdx_acceptance\",\"WDX_TEST_TX \"..step..\" \"..table.concat(hex,\" \")) end return #data end"
      "}},{{__index=old}}) "
      "sys.taskInit(function() for _=1,50 do if callback then break end sys.wait(100) end "
      "if not callback then return end "
      "for i,packet in ipairs(packets) do step=i queue=packet callback(port,#packet) sys.wait(900) end end) end ",
      uart, packets);
}

}  // namespace wdx_acceptance
