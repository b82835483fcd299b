// The operation router: exact names only, one answer for anything else.
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "service_fixture.h"

namespace {

using flash_test::error_of;

class Router : public flash_test::ServiceTest {};

// Names are matched whole and with exact case: a leading blank, a trailing slash, an added prefix
// or an empty name all get the same answer.
TEST_F(Router, UnknownNamesAreRefused) {
  auto& svc = service();
  auto shared = svc.shared_from_this();
  for (const char* name : {"", "Log/status", "flash/log/status", "log/status/", " detect", "DETECT", "x"}) {
    EXPECT_EQ(error_of([&] { flash::Flash::dispatch(shared, root_ / "work", name, nlohmann::json::object()); }),
              "设备接口不存在。")
        << name;
  }
}

// The arguments are left empty so that each operation fails on its own check, with a message other
// than the router's, before it needs a device.
TEST_F(Router, KnownNamesReachTheirOperations) {
  auto& svc = service();
  auto shared = svc.shared_from_this();
  // Each operation checks its own arguments first, which shows it ran.
  for (const char* name : {"log/connect", "log/status", "log/close"}) {
    EXPECT_EQ(error_of([&] { flash::Flash::dispatch(shared, root_ / "work", name, nlohmann::json::object()); }),
              "项目编号无效。")
        << name;
  }
  EXPECT_EQ(error_of([&] { flash::Flash::dispatch(shared, root_ / "work", "detect", nlohmann::json::object()); }),
            "所选串口已断开或设备已变化，请刷新端口。");
  // With a token, log/status no longer asks for a project. One that belongs to no open connection
  // yields a normal "disconnected" status, not an error.
  nlohmann::json status = flash::Flash::dispatch(shared, root_ / "work", "log/status",
                                                 {{"token", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(status["status"], "设备已断开。");
}

}  // namespace
