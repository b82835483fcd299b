// Device locks: the lock directory, conflicts between opens of one process
// and between processes, and the wait rules of lock_device.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "common/error.h"
#include "common/sha256.h"
#include "flash/messages.h"
#include "service_fixture.h"

namespace {

using flash_test::ServiceTest;

using flash_test::error_of;

TEST(LockDirectory, IsDeviceHelperBesideTheStateDirectory) {
  EXPECT_EQ(flash::lock_directory("/home/u/Workspace"), "/home/u/DeviceHelper");
  EXPECT_EQ(flash::lock_directory("/home/u/Workspace/"), "/home/u/DeviceHelper");
  EXPECT_EQ(flash::lock_directory("/home/u/Workspace//"), "/home/u/DeviceHelper");
  EXPECT_EQ(flash::lock_directory("/"), "/DeviceHelper");
  EXPECT_EQ(flash::lock_directory("state"), "DeviceHelper");
  EXPECT_EQ(flash::port_lock_name("/dev/cu.usbmodem1101"),
            "serial-" + common::sha256_hex("/dev/cu.usbmodem1101") + ".lock");
}

// A child process that holds `path` locked (exclusively or shared) until
// it is released; fork, so the lock belongs to another process.
class LockHolder {
 public:
  LockHolder(const std::filesystem::path& path, bool exclusive) {
    int ready[2], release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Keep only our pipe ends: a parent's end held here would keep a
      // read from ever seeing the end of its pipe.
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      }
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      char ok = fd >= 0 && ::flock(fd, exclusive ? LOCK_EX : LOCK_SH) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    ::close(ready[0]);
    release_ = release[1];
  }
  ~LockHolder() { release(); }
  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(ServiceTest, TwoOpensInOneProcessConflict) {
  auto& flash = service();
  flash::LockFile held = flash.lock_device();
  EXPECT_EQ(error_of([&] { flash.lock_device(); }),
            "串口已被其他程序占用，请断开其他 Studio 页面的设备日志或串口联调，关闭其他助手或串口工具后重试。");
  held.close();
  EXPECT_TRUE(flash.lock_device().is_open());

  // Sessions: different ports side by side, the same port once.
  auto a = flash.lock_serial_port("/dev/cu.a");
  auto b = flash.lock_serial_port("/dev/cu.b");
  EXPECT_EQ(error_of([&] { flash.lock_serial_port("/dev/cu.a"); }),
            "/dev/cu.a 正由设备日志或 WDX 联调使用，请先断开该端口。: " + common::system_message(EWOULDBLOCK));
  // A session excludes device writing, and device writing every session.
  EXPECT_NE(error_of([&] { flash.lock_device(); }), "no error");
  a = {};
  b = {};
  auto device = flash.lock_device();
  EXPECT_EQ(error_of([&] { flash.lock_serial_port("/dev/cu.c"); }),
            "设备正在执行独占操作，请稍后重试。: " + common::system_message(EWOULDBLOCK));
}

TEST_F(ServiceTest, LocksHeldByAnotherProcessConflict) {
  auto& flash = service();
  auto dir = flash::lock_directory(root_ / "state");
  flash.device_lock_file(flash::kDeviceLockName);  // creates the directory
  {
    LockHolder other(dir / flash::kDeviceLockName, true);
    EXPECT_EQ(error_of([&] { flash.lock_device(); }),
              "串口已被其他程序占用，请断开其他 Studio 页面的设备日志或串口联调，关闭其他助手或串口工具后重试。");
    EXPECT_TRUE(error_of([&] { flash.lock_serial_port("/dev/cu.a"); }).starts_with(flash::messages::kDeviceExclusive));
  }
  {
    // Another process's session on the port: ours on the same port fails,
    // one on another port works, device writing waits for neither.
    LockHolder session(dir / flash::port_lock_name("/dev/cu.a"), true);
    LockHolder shared(dir / flash::kDeviceLockName, false);
    EXPECT_NE(error_of([&] { flash.lock_serial_port("/dev/cu.a"); }), "no error");
    EXPECT_NO_THROW(flash.lock_serial_port("/dev/cu.b"));
    EXPECT_NE(error_of([&] { flash.lock_device(); }), "no error");
  }
  EXPECT_TRUE(flash.lock_device().is_open());
}

TEST_F(ServiceTest, LockFilesAreOwnerOnlyAndCloseOnExec) {
  ::umask(022);
  auto& flash = service();
  flash::LockFile file = flash.lock_device();
  auto dir = flash::lock_directory(root_ / "state");
  EXPECT_EQ(dir, root_ / "DeviceHelper");
  struct stat info;
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "device-write.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(ServiceTest, LockDeviceFailsAtOnceForALiveSessionOrAnotherHolder) {
  auto& flash = service();
  auto session = flash.lock_serial_port("/dev/cu.a");
  {
    auto s = flash.state.lock();
    s->session = flash::Session{"t", std::chrono::steady_clock::now() + std::chrono::hours(1), "id",
                                {{"running", true}}};
  }
  EXPECT_EQ(error_of([&] { flash.lock_device(); }), flash::messages::kDeviceHeldElsewhere);
  // Our own flash job holds the device: the busy message.
  session = {};
  auto job_lock = flash.lock_device();
  flash.state.lock()->busy = true;
  EXPECT_EQ(error_of([&] { flash.lock_device(); }), "设备正在执行另一个本机任务，当前任务会等待设备释放。");
  flash.state.lock()->busy = false;
}

TEST_F(ServiceTest, LockDeviceWaitsForASessionThatIsStopping) {
  auto& flash = service();
  // A session whose lease was cut but whose thread still holds the port.
  auto locks = std::make_shared<flash::SerialPortLock>(flash.lock_serial_port("/dev/cu.a"));
  {
    auto s = flash.state.lock();
    s->session = flash::Session{"t", std::chrono::steady_clock::now(), "id", {{"running", true}}};
  }
  // Never released within the wait: held elsewhere.
  EXPECT_EQ(error_of([&] { flash.lock_device(); }), flash::messages::kDeviceHeldElsewhere);

  // Released while lock_device waits (the thread ends as a session thread
  // does: locks closed, then the status updated).
  std::promise<void> go;
  std::thread session_thread([&flash, locks, started = go.get_future()]() mutable {
    started.wait();
    *locks = {};
    flash.state.lock()->session->status["running"] = false;
  });
  auto waiting = std::async(std::launch::async, [&] {
    go.set_value();
    return flash.lock_device();
  });
  flash::LockFile got;
  EXPECT_NO_THROW(got = waiting.get());
  session_thread.join();
  EXPECT_TRUE(got.is_open());
}

TEST_F(ServiceTest, PreparingAnAutomaticFlashCutsTheSessionOnThatPortAndWaitsForIt) {
  auto& flash = service();
  // The session thread lets go once it sees its lease cut, as a real one
  // does within its poll.
  auto locks = std::make_shared<flash::SerialPortLock>(flash.lock_serial_port("/dev/cu.a"));
  {
    auto s = flash.state.lock();
    s->session = flash::Session{"t", std::chrono::steady_clock::now() + std::chrono::hours(1), "id-a",
                                {{"running", true}}};
  }
  std::thread session_thread([&flash, locks] {
    while (flash.state.lock()->session->deadline > std::chrono::steady_clock::now()) std::this_thread::yield();
    *locks = {};
    flash.state.lock()->session->status["running"] = false;
  });
  EXPECT_NO_THROW(flash.prepare_automatic_flash("id-a"));
  session_thread.join();
  // The lock was only tried: it is free again.
  EXPECT_TRUE(flash.lock_device().is_open());
}

TEST_F(ServiceTest, PreparingAnAutomaticFlashWaitsForOtherHoldersButNotForOurOwnJob) {
  auto& flash = service();
  // A session on another port is not cut: the wait runs out.
  auto other_port = flash.lock_serial_port("/dev/cu.b");
  {
    auto s = flash.state.lock();
    s->session = flash::Session{"t", std::chrono::steady_clock::now() + std::chrono::hours(1), "id-b",
                                {{"running", true}}};
  }
  EXPECT_EQ(error_of([&] { flash.prepare_automatic_flash("id-a"); }),
            "串口仍被设备日志或其他程序占用。请关闭设备日志页面、串口工具或其他助手后重试。");
  EXPECT_GT(flash.state.lock()->session->deadline, std::chrono::steady_clock::now());
  other_port = {};

  // Another process holds the device: the wait runs out; once it has let
  // go the preparation succeeds.
  flash.device_lock_file(flash::kDeviceLockName);
  auto holder = std::make_unique<LockHolder>(flash::lock_directory(root_ / "state") / flash::kDeviceLockName, true);
  EXPECT_EQ(error_of([&] { flash.prepare_automatic_flash("id-a"); }), flash::messages::kDeviceStillHeld);
  holder.reset();
  EXPECT_NO_THROW(flash.prepare_automatic_flash("id-a"));

  // This service's own job: no waiting for it.
  auto job_lock = flash.lock_device();
  flash.state.lock()->busy = true;
  EXPECT_EQ(error_of([&] { flash.prepare_automatic_flash("id-a"); }), flash::messages::kDeviceBusyLocally);
  flash.state.lock()->busy = false;
}

}  // namespace
