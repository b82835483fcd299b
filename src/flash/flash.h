// flash::Flash: the one flashing service of the process. It owns the
// paths of the flashing tool, the built-in flashing profiles, the
// default-library cache (shared with previews and the library sync
// thread), the firmware catalog cache and, behind one mutex, the mutable
// flash::State: the job table, the device-log session, the last firmware
// detection, the recovery record, the transfer credentials and the
// job-running flag.
//
// Thread-safety: every member may be used from any thread. `state` is the
// only mutable part; it is held for short bookkeeping only, never across
// a tool run, a sleep or device I/O. Lock order: a device lock file is
// taken before the state mutex, never while holding it; `ports`, `port`
// and the lock functions take the state mutex themselves, so never call
// them with it held.
//
// Always held through a shared_ptr (a job's worker thread keeps the
// service alive until the job has ended): make it with `create`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "default_libraries/cache.h"
#include "fetch/fetch.h"
#include "firmware_catalog/catalog.h"
#include "flash/cli_commands.h"
#include "flash/job_table.h"
#include "flash/locks.h"
#include "flash/mutex.h"
#include "flash/ports.h"
#include "project/source.h"

namespace flash {

struct JobContext;

// Every waiting time of the service core in one place; tests shrink them.
struct Timing {
  // lock_device: how long a session of this service that is stopping is
  // waited for, and the step between tries.
  std::chrono::milliseconds lock_wait{2000};
  std::chrono::milliseconds lock_retry{60};
  // shutdown: the poll step, and how long workers that have released the
  // device may take to write their end state and remove their files.
  std::chrono::milliseconds shutdown_poll{100};
  std::chrono::milliseconds worker_grace{5000};
  // native_boot_port: how long the BOOT interface is looked for, and the
  // step between listings.
  std::chrono::milliseconds boot_port_wait{30000};
  std::chrono::milliseconds boot_port_poll{300};
  // Job worker: the pause after the script is written before the device's
  // file service is looked for.
  std::chrono::milliseconds resource_pause{3000};
  // Job worker: how long a native-USB device's resource port is waited
  // for after the pause, and the step between listings.
  std::chrono::milliseconds resource_port_wait{30000};
  std::chrono::milliseconds resource_port_poll{300};
  // prepare_automatic_flash: how long a device held elsewhere is waited
  // for, and the step between tries.
  std::chrono::milliseconds prepare_wait{8000};
  std::chrono::milliseconds prepare_retry{125};
  // Official firmware server: the catalog request and an image download.
  std::chrono::milliseconds official_catalog_timeout{10000};
  std::chrono::milliseconds official_download_timeout{45000};
  // Device-log session: the lease a connect or a status query grants; how
  // long one try may stay without a log entry before the next is tried;
  // how long log/close waits for the thread to stop, and its step.
  std::chrono::milliseconds log_lease{15000};
  std::chrono::milliseconds log_quiet{4000};
  std::chrono::milliseconds log_close_wait{3000};
  std::chrono::milliseconds log_close_step{40};
  // A device message probe's time limit.
  std::chrono::milliseconds probe_limit{kLogProbeTimeLimit};
  // How long a firmware detection's token stays valid.
  std::chrono::milliseconds detection_lifetime{600000};
};

struct Options {
  // The tool; absent: QUELOR_STUDIO_CLI when set, else `quelor-cli` in the
  // tool's resource directory.
  std::optional<std::filesystem::path> cli;
  // Where serial devices are looked for besides the tool's listing.
  std::filesystem::path dev_dir = "/dev";
  // The native-USB role table; none: empty (nothing here can tell).
  std::function<NativeUsbRoles()> native_roles;
  // Uploads a job's device resources once its script is written (from
  // looking for the device's file service to restarting the device);
  // throws common::Error. None: flash::transfer_resources.
  std::function<void(JobContext&)> transfer_resources;
  // Starts a job worker or the device-log session thread as a detached
  // thread; throws std::system_error when none can be made. None: a plain
  // std::thread, detached. Tests replace it.
  std::function<void(std::function<void()>)> start_thread;
  // The official firmware download server: the client its requests use
  // (none: a fetch::CurlClient) and its base URL ending in "/files/"
  // (empty: default_official_base()).
  std::shared_ptr<fetch::Client> official_client;
  std::string official_base;
  Timing timing;
};

// The device-log session (at most one; see the log operations).
struct Session {
  std::string token;                               // 32 lower-case hex
  std::chrono::steady_clock::time_point deadline;  // end of the lease
  nlohmann::json identity;                         // the port record's identity
  nlohmann::json status;  // {"running","logs","errorLine","readyCount","status"}

  // Whether the status says the session thread still runs.
  bool running() const;
};

// The last successful firmware detection.
struct Detection {
  std::string token;
  std::string identity;
  std::chrono::steady_clock::time_point expiry;
};

// A flash request's "recovery" value and the firmware image its job wrote.
struct Recovery {
  nlohmann::json value;
  std::filesystem::path image;
};

struct State {
  JobTable jobs;
  std::optional<Session> session;
  std::optional<Detection> detection;
  std::optional<Recovery> recovery;
  // (project id, port identity) -> transfer credential; never removed.
  std::map<std::pair<std::string, std::string>, std::string> credentials;
  // A flash job runs: set by launch, cleared by its worker at the end.
  bool busy = false;
  // Worker threads that have not yet finished (written their end state and
  // removed their files); shutdown gives them a short grace.
  std::size_t workers = 0;
};

// A temporary directory removed with everything in it when its owner
// ends. Move-only.
class TempDir {
 public:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempDir();
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;  // empty once moved from
};

// Device resources of a job: resource path ("sd/...") -> bytes, and the
// job's transfer credential.
struct DeviceResources {
  project::FileMap files;
  std::string credential;
};

// What launch needs. The lock, the directory and the resources pass to
// the job; when launch fails they are released, removed and dropped.
struct LaunchRequest {
  nlohmann::json request;       // the flash request
  nlohmann::json project_name;
  LockFile device_lock;         // device-write.lock, held exclusively
  std::filesystem::path image;  // the firmware image
  std::optional<nlohmann::json> image_facts;  // "soc info" data, if known
  ScriptPayload script;
  std::optional<TempDir> temp_dir;
  std::optional<DeviceResources> resources;
};

class Flash : public std::enable_shared_from_this<Flash> {
 public:
  // Parses the built-in profiles (the only failure) and sets up the
  // caches; reads and writes nothing on disk.
  static std::shared_ptr<Flash> create(const std::filesystem::path& resource_root,
                                       const std::filesystem::path& state_dir, Options options = {});

  Flash(const std::filesystem::path& resource_root, const std::filesystem::path& state_dir, Options options);
  Flash(const Flash&) = delete;
  Flash& operator=(const Flash&) = delete;

  const std::shared_ptr<default_libraries::Cache> libraries;  // <state>/default-libraries
  const std::filesystem::path cli;                            // the flashing tool
  const std::filesystem::path cli_resources;                  // <resource root>/_local/flash-resources
  const std::filesystem::path state_dir;
  const nlohmann::json profiles;                              // built-in flashing profiles
  firmware_catalog::FirmwareCatalogCache catalog;             // empty until first loaded
  Mutex<State> state;

  // --- Jobs ---------------------------------------------------------------

  // Ends the device-log session, waits (polling) until no job runs and
  // the session has stopped, then gives finishing workers a short grace.
  void shutdown();

  // A copy of the job record named by the request's "jobId" or
  // "requestId"; "找不到此烧录任务。" when none.
  nlohmann::json job(const nlohmann::json& request);

  // Records a job in state "running" and starts its worker; returns the
  // record. Throws common::Error (nothing recorded) for a failed check,
  // or, when no thread can be started, after marking the job failed.
  nlohmann::json launch(LaunchRequest launch);

  // A tool call with JSON output: the envelope's data.
  nlohmann::json command(std::vector<std::string> args, std::uint64_t seconds) const;

  // Whether the tool's help for `words` offers "--luac-debug".
  bool supports_luac_debug(const std::vector<std::string>& words) const;

  // --- Ports --------------------------------------------------------------

  // The ports document: the tool's listing and the serial devices in
  // /dev, classified and sorted.
  nlohmann::json ports();

  // The current record of the request's "port" with its "portIdentity";
  // "所选串口已断开或设备已变化，请刷新端口。" when none.
  nlohmann::json port(const nlohmann::json& request);

  // The name of the BOOT interface of the native-USB device of `record`,
  // putting a SoC interface into BOOT first.
  std::string native_boot_port(const nlohmann::json& record);

  // The "user" (or else "soc") interface of the same native-USB device;
  // nullopt when it is not listed.
  std::optional<nlohmann::json> native_resource_port(const nlohmann::json& record, bool user);

  // --- Device locks -------------------------------------------------------

  // The lock file `name` in the lock directory, opened (no lock taken).
  LockFile device_lock_file(std::string_view name) const;

  // device-write.lock held exclusively; waits only for a session of this
  // service that has been told to stop. Throws DeviceLockError.
  LockFile lock_device();

  // The port's lock exclusively and device-write.lock shared; never waits.
  SerialPortLock lock_serial_port(std::string_view port_name);

  // Frees the device for an automatic flash: cuts the device-log session
  // on the port `identity`, then waits until device-write.lock could be
  // taken (it is not kept). A running job of this service or a system
  // error fails at once; a device still held elsewhere after
  // Timing::prepare_wait fails with "串口仍被设备日志或其他程序占用。…".
  void prepare_automatic_flash(const nlohmann::json& identity);

  // --- Official firmware ------------------------------------------------

  // The catalog recommendation of `module` for the project `id`, completed
  // with "latestFirmware" and "recommendedMode" (when `latest`),
  // "deviceFirmwareNumber", "selected", "selectionMessage" and
  // "deviceNewerThanCatalog". Throws common::Error (project, catalog).
  nlohmann::json source_release(const std::filesystem::path& root, const nlohmann::json& id,
                                const firmware_catalog::Module& module,
                                const std::optional<std::string>& required_version,
                                const std::optional<std::string>& device_number, bool latest, bool generic,
                                bool any_number);

  // The official options reply for a flash request: the project's and the
  // chosen module, the device's report read over its port (under the
  // device-write lock, released before the catalog is fetched) and the
  // recommendation. With `version_only`: {"requiredVersion": ...} only.
  // The caller must not hold the device-write lock. Throws common::Error.
  nlohmann::json official_soc_options(const std::filesystem::path& root, const nlohmann::json& request,
                                      bool version_only);

  // The verified image of a catalog candidate in the image store
  // (<state>/official-firmware/<sha256>.soc), downloaded unless a stored
  // copy still verifies. Throws common::Error; a failure leaves the store
  // as it was.
  std::filesystem::path download_official_soc(const nlohmann::json& candidate);

  // The official image a flash request asks for (chosen digest or the
  // single choice), verified and stored. Reads the device again through
  // official_soc_options, so the caller must not hold the device-write
  // lock. Throws common::Error.
  std::filesystem::path official_source_soc(const std::filesystem::path& root, const nlohmann::json& request);

  // The recovery record's image for a "script" request carrying the same
  // "recovery" value, while that file exists; nullopt otherwise.
  std::optional<std::filesystem::path> recovery_soc(const nlohmann::json& request);

  const Options& options() const { return options_; }

  // --- Device-log session -------------------------------------------------
  // Every request carries "token", 32 lower-case hexadecimal characters
  // chosen by the page ("项目编号无效。" otherwise).

  // log/connect: finds the port ("port", "portIdentity"), takes its locks,
  // replaces the session by a new one reading it at the request's
  // "baudRate" (else the port's default) and counting the start-up marker
  // "startupMarker", and starts the session thread, which owns the locks
  // from then on. Answers as log_status.
  nlohmann::json logs(const nlohmann::json& request);

  // log/status: the session's status, renewing a lease still valid; the
  // disconnected reply when no session carries the token.
  nlohmann::json log_status(const nlohmann::json& request);

  // log/close: cuts the lease and answers the status once the thread has
  // stopped, or after the close wait with the status as it is.
  nlohmann::json log_close(const nlohmann::json& request);

  // The display lines a device prints within the probe limit at `baud`
  // (binary mode asking for its identity, else text); an empty list when
  // it says nothing, the tool's last error line when it printed no log
  // entry but an error, or the failure to run the tool.
  std::vector<std::string> probe_messages(std::string_view port, std::uint64_t baud, bool binary) const;

  // --- Firmware identification --------------------------------------------

  // The tool's resource manifest, read and parsed on every call.
  nlohmann::json manifest() const;

  // The installed firmware image: its canonical path, proven by the
  // manifest's SHA-256 (hashed on every call), and the manifest's
  // "firmware" facts.
  struct InstalledSoc {
    std::filesystem::path image;
    nlohmann::json facts;
  };
  InstalledSoc installed_soc() const;

  // Whether the device on the port of `record` runs the installed firmware
  // described by `facts`: "matched", "unmatched" or "no_response". Takes no
  // lock; the caller holds the device.
  std::string probe_bundled_firmware(const nlohmann::json& record, const nlohmann::json& facts) const;

  // detect: probes the request's port under the device lock and answers
  // {"state"} ("matched" with a fresh detection token bound to the port's
  // identity, "unmatched", "no_response" or "unsupported").
  nlohmann::json detect(const nlohmann::json& request);

  // --- Flash start --------------------------------------------------------

  // Turns a flash request for the stored source project "id" of `root`
  // into a running job and returns its record (or the record of the job
  // the same "requestId" started before with the same parameters).
  // Detection and official images are settled before the device-write
  // lock is taken; from then on every failure releases it, and once the
  // job directory exists removes that too. Throws common::Error.
  nlohmann::json start(const std::filesystem::path& root, const nlohmann::json& request);

  // --- Operations ---------------------------------------------------------

  // Runs the flashing operation named `operation` (matched exactly) with
  // the request object `body`; `root` is the source-workspace directory
  // of the caller. Any other name: "设备接口不存在。". The rows live in
  // router.cc.
  static nlohmann::json dispatch(const std::shared_ptr<Flash>& service, const std::filesystem::path& root,
                                 std::string_view operation, const nlohmann::json& body);

 private:
  nlohmann::json active_log_port(const nlohmann::json& records);
  // Where official catalog and image requests go.
  fetch::Client& official_client() const;
  std::string official_base() const;

  const Options options_;
};

}  // namespace flash
