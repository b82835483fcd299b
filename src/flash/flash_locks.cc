// flash::Flash: the device locks.
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/error.h"
#include "flash/flash.h"
#include "flash/messages.h"

namespace flash {

using nlohmann::json;

LockFile Flash::device_lock_file(std::string_view name) const {
  return open_lock_file(lock_directory(state_dir), name);
}

LockFile Flash::lock_device() {
  LockFile file = device_lock_file(kDeviceLockName);
  const auto deadline = std::chrono::steady_clock::now() + options_.timing.lock_wait;
  while (true) {
    // Only a session of ours whose lease was cut and whose thread has not
    // yet let go of the port is worth waiting for. Read before the try: the
    // thread lets go of the port and marks itself ended in one step under
    // the state lock, so a try that fails after a session was seen ending
    // is worth another, and one after none was seen met another holder.
    // (Read after the try, a thread ending in between would read as one.)
    const auto now = std::chrono::steady_clock::now();
    bool stopping;
    {
      auto s = state.lock();
      stopping = s->session && s->session->deadline <= now && s->session->running();
    }
    int error = try_lock(file, true);
    if (error == 0) return file;
    if (error != EWOULDBLOCK) {
      throw DeviceLockError(DeviceLockError::Reason::kSystem, std::string(messages::kDeviceLockFailed),
                            {common::system_message(error)});
    }
    if (!stopping || now >= deadline) break;
    std::this_thread::sleep_for(options_.timing.lock_retry);
  }
  if (state.lock()->busy) {
    throw DeviceLockError(DeviceLockError::Reason::kBusyLocally, std::string(messages::kDeviceBusyLocally));
  }
  throw DeviceLockError(DeviceLockError::Reason::kHeldElsewhere, std::string(messages::kDeviceHeldElsewhere));
}

void Flash::prepare_automatic_flash(const json& identity) {
  {
    auto s = state.lock();
    if (s->session && s->session->identity == identity) s->session->deadline = std::chrono::steady_clock::now();
  }
  const auto deadline = std::chrono::steady_clock::now() + options_.timing.prepare_wait;
  while (true) {
    try {
      lock_device();  // released at once: the device is free now
      return;
    } catch (const DeviceLockError& e) {
      // Only a holder outside this service's jobs may let go soon: the
      // session just cut, a page's log, a serial tool.
      if (e.reason() != DeviceLockError::Reason::kHeldElsewhere) throw;
    }
    if (std::chrono::steady_clock::now() >= deadline) throw common::Error(std::string(messages::kDeviceStillHeld));
    std::this_thread::sleep_for(options_.timing.prepare_retry);
  }
}

SerialPortLock Flash::lock_serial_port(std::string_view port_name) {
  SerialPortLock lock;
  try {
    lock.device = device_lock_file(kDeviceLockName);
  } catch (const common::Error& e) {
    throw common::Error(std::string(messages::kDeviceExclusive), e);
  }
  if (int error = try_lock(lock.device, false)) {
    throw common::Error(std::string(messages::kDeviceExclusive), {common::system_message(error)});
  }
  lock.port = device_lock_file(port_lock_name(port_name));
  if (int error = try_lock(lock.port, true)) {
    throw common::Error(fmt::format(fmt::runtime(messages::kPortInUse), port_name),
                        {common::system_message(error)});
  }
  return lock;
}

}  // namespace flash
