// The operation router: exact names only, one answer for anything else.
#include <gtest/gtest.h>

#include "flash/flash.h"
#include "service_fixture.h"

namespace {

using flash_test::error_of;

class Router : public flash_test::ServiceTest {};

TEST_F(Router, UnknownNamesAreRefused) {
  auto& svc = service();
  auto shared = svc.shared_from_this();
  for (const char* name : {"", "Log/status", "flash/log/status", "log/status/", " detect", "DETECT", "x"}) {
    EXPECT_EQ(error_of([&] { flash::Flash::dispatch(shared, root_ / "work", name, nlohmann::json::object()); }),
              "设备接口不存在。")
        << name;
  }
}

}  // namespace
