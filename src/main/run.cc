#include "main/run.h"

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "common/blocking_pool.h"
#include "common/constants.h"
#include "common/error.h"
#include "common/error_line.h"
#include "default_libraries/cache.h"
#include "design_flash/design_flash.h"
#include "drafts/drafts.h"
#include "drafts/stdio.h"
#include "flash/flash.h"
#include "http/server.h"
#include "main/app.h"
#include "main/args.h"
#include "main/leftovers.h"
#include "main/listeners.h"
#include "main/paths.h"
#include "main/probe.h"
#include "main/routes.h"
#include "main/wdx_ticker.h"
#include "source_assets/source_assets.h"
#include "tls/listener.h"
#include "wdx_acceptance/device.h"

namespace service {
namespace {

namespace fs = std::filesystem;
namespace asio = http::asio;

// The async runtime: I/O threads around one io_context, and the blocking
// pool where API work runs. Declared before everything that posts to it,
// so it is destroyed last.
struct Runtime {
  asio::io_context io;
  common::BlockingPool pool;
  std::vector<std::thread> threads;
  // Keeps the I/O threads running while nothing is pending yet.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

  void start() {
    unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
  }
  void stop() {
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
  }
  ~Runtime() {
    if (!threads.empty()) stop();
  }
};

// A server serving one listener on its own strand; `done` yields how its
// task ended (null for a clean end).
struct Served {
  std::shared_ptr<http::Server> server;
  std::future<std::exception_ptr> done;
};

template <class Listener>
Served serve(Runtime& runtime, Listener& listener, http::Handler handler,
             std::string_view invalid_request = http::kInvalidRequest) {
  auto strand = asio::make_strand(runtime.io);
  auto server = std::make_shared<http::Server>(strand, std::move(handler), http::Timeouts{},
                                               std::string(invalid_request));
  auto promise = std::make_shared<std::promise<std::exception_ptr>>();
  auto done = promise->get_future();
  asio::co_spawn(strand, server->serve(listener),
                 [promise](std::exception_ptr error) { promise->set_value(error); });
  return {std::move(server), std::move(done)};
}

// A start-up step on the state directory that failed: the directory, what
// could not be done with it, and why.
common::Error state_failure(const fs::path& state, const std::string& step, std::exception_ptr failure) {
  std::string message = fmt::format("无法使用状态目录 {}。", state.native());
  try {
    std::rethrow_exception(failure);
  } catch (const fs::filesystem_error& e) {
    return common::Error(std::move(message), {step, e.code().message()});
  } catch (...) {
    return common::Error(std::move(message), common::Error::caused_by(step, failure));
  }
}

fs::path make_root(const fs::path& state) {
  fs::path root = state / "source-workspaces";
  try {
    fs::create_directories(root);
    return fs::canonical(root);
  } catch (...) {
    throw state_failure(state, fmt::format("无法建立 {}", root.native()), std::current_exception());
  }
}

void init_drafts(const fs::path& state, const fs::path& root) {
  try {
    drafts::init(root);
  } catch (...) {
    throw state_failure(state, fmt::format("无法建立源码草稿库 {}", (root / drafts::kDatabaseName).native()),
                        std::current_exception());
  }
}

std::uint16_t local_port(const http::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  auto endpoint = acceptor.local_endpoint(ec);
  if (ec) throw common::Error(ec.message());
  return endpoint.port();
}

std::optional<http::tcp::acceptor> bind_device_port(Runtime& runtime, const Args& args) {
  for (auto candidate : device_port_candidates(args.port, args.device_port)) {
    try {
      return bind_loopback(runtime.io, candidate);
    } catch (const boost::system::system_error&) {
      // Failed candidates are not reported one by one.
    }
  }
  return std::nullopt;
}

// Optional: a failure is printed and start-up goes on.
void purge_resource_cache(const fs::path& root) {
  try {
    source_assets::purge(root);
  } catch (const common::Error& e) {
    common::print_error_line("资源缓存清理失败：" + e.joined());
  } catch (const std::exception& e) {
    common::print_error_line(std::string("资源缓存清理失败：") + e.what());
  }
}

void print_banner() {
  std::cout << "Quelor-Studio 助手 " << common::kVersion << "\n"
            << "助手已启动，请回到 Quelor Studio 网页继续。按 Ctrl+C 退出。" << std::endl;
}

// Resolves the launch form or the command line into options; nullopt
// with `exit_code` set when the parser already answered (help, usage).
std::optional<Args> options(const std::vector<std::string>& argv, bool launch, int& exit_code) {
  if (argv.empty()) throw common::Error("助手路径无效。");
  if (launch) {
    std::string link(common::kLaunchLink);
    if (argv.size() != 3 || (argv[2] != link && argv[2] != link + "/")) {
      throw common::Error("助手启动链接无效。");
    }
    return Args{};
  }
  std::ostringstream usage_error;
  auto parsed = Args::parse_from(argv, std::cout, usage_error);
  if (std::string text = usage_error.str(); !text.empty()) {
    if (text.back() == '\n') text.pop_back();
    common::print_error_line(text);
  }
  if (auto* code = std::get_if<int>(&parsed)) {
    exit_code = *code;
    return std::nullopt;
  }
  return std::get<Args>(std::move(parsed));
}

// A signal set holding SIGINT; none when the handler cannot be installed.
std::unique_ptr<asio::signal_set> catch_interrupt(asio::io_context& io) {
  try {
    auto set = std::make_unique<asio::signal_set>(io);
    set->add(SIGINT);
    return set;
  } catch (const boost::system::system_error&) {
    return nullptr;
  }
}

// The hardware of acceptance tests on a real device, when all three
// --wdx options name it: the two ports with the identities they have now.
std::optional<common::json> acceptance_config(flash::Flash& flashing, const Args& args) {
  if (!args.wdx_flash_port || !args.wdx_test_port || !args.wdx_board) return std::nullopt;
  common::json document = flashing.ports();
  auto identity = [&document](const std::string& name) {
    for (const auto& record : document["ports"]) {
      if (common::text(common::arg(record, "port_name")) == name) return common::arg(record, "identity");
    }
    throw common::Error(fmt::format("找不到验收端口 {}。", name));
  };
  common::json config = common::json::object();
  config["flashIdentity"] = identity(*args.wdx_flash_port);
  config["testIdentity"] = identity(*args.wdx_test_port);
  config["board"] = *args.wdx_board;
  config["flashPort"] = *args.wdx_flash_port;
  config["testPort"] = *args.wdx_test_port;
  config["baudRate"] = args.wdx_baud;
  return config;
}

// What the acceptance device stage uses of App: the flashing service for
// the flash job and App's serial-screen session. App declares both before
// `acceptance`, so they outlive the stage.
wdx_acceptance::DeviceContext device_stage(App& app, std::optional<common::json> hardware) {
  std::shared_ptr<flash::Flash> flashing = app.flash;
  wdx::Wdx* session = &app.wdx;
  wdx_acceptance::DeviceSeam seam{
      [flashing](const fs::path& root, const common::json& request) {
        design_flash::start_mcp(*flashing, root, request);
      },
      [flashing](const common::json& query) { return flashing->job(query); },
      [flashing, session](std::string_view action, const common::json& body) {
        return session->dispatch(*flashing, action, body);
      },
      [session] { return session->has_session(); }};
  return {std::move(hardware), std::move(seam), {}};
}

// Waits for a server's task; the first failure is kept in `first`.
void await_server(Served& served, std::exception_ptr& first) {
  auto error = served.done.get();
  if (error && !first) first = error;
}

// MCP mode: the bridge runs as a job on the blocking pool and its end is
// the process's. Nothing else of start-up happens.
int bridge(std::uint16_t port) {
  common::BlockingPool pool;
  std::promise<std::exception_ptr> done;
  auto result = done.get_future();
  pool.post([&done, port] {
    try {
      drafts::stdio(port);
      done.set_value(nullptr);
    } catch (...) {
      done.set_value(std::current_exception());
    }
  });
  if (auto failure = result.get()) {
    if (auto error = common::as_error(failure)) throw *error;
    throw common::Error::caused_by("MCP 服务异常结束。", failure);
  }
  return 0;
}

}  // namespace

int run(const std::vector<std::string>& argv, bool launch) {
  int exit_code = 0;
  auto parsed = options(argv, launch, exit_code);
  if (!parsed) return exit_code;
  const Args& args = *parsed;
  if (args.mcp) return bridge(args.port);

  fs::path executable_dir = executable_path().parent_path();
  if (executable_dir.empty()) throw common::Error("助手路径无效。");
  fs::path state = args.state_dir ? *args.state_dir : default_state();
  fs::path tls_dir = certificate_dir(state, default_state());
  fs::path root = make_root(state);
  fs::path engine = engine_path(args.engine, executable_dir);
  fs::path libs = libs_path(engine);
  // Owns the default-library cache that previews and the library sync share.
  auto flashing = flash::Flash::create(args.resources ? *args.resources : executable_dir, state);

  Runtime runtime;
  // Ctrl+C from here on is held until serving begins, then shuts down.
  auto interrupt = catch_interrupt(runtime.io);
  std::optional<http::tcp::acceptor> main_acceptor;
  try {
    main_acceptor.emplace(bind_loopback(runtime.io, args.port));
  } catch (const boost::system::system_error& e) {
    if (launch && running_assistant(args.port)) return 0;
    throw common::Error(fmt::format("无法监听本机端口 {}，请检查是否被其他程序占用。", args.port),
                        std::vector<std::string>{e.code().message()});
  }
  // Only the instance that owns the main port, and uses the state
  // directory alone, cleans the cache and the leftovers of a crash: a
  // second start that gives way, or runs on another port, must not delete
  // the running instance's uploads, runs or job directories. The leftovers
  // are listed here and removed in the background, however many files
  // they hold, while this instance serves.
  common::Fd instance = hold_state(state, [&] {
    purge_resource_cache(root);
    remove_leftovers(state, root);
  });
  auto device_acceptor = bind_device_port(runtime, args);
  if (!device_acceptor) throw common::Error("设备助手端口已被占用，请关闭旧版助手。");
  init_drafts(state, root);
  std::optional<common::json> test_hardware = acceptance_config(*flashing, args);

  auto app = std::make_shared<App>();
  app->root = root;
  app->engine = engine;
  app->libs = libs;
  app->port = local_port(*main_acceptor);
  app->device_port = local_port(*device_acceptor);
  app->flash = flashing;
  app->previews = preview::Previews::with_libraries(flashing->libraries);
  app->acceptance = std::make_unique<wdx_acceptance::Acceptance>(
      root, wdx_acceptance::stages({engine, libs, flashing->cli}, device_stage(*app, std::move(test_hardware))));
  RouteContext context{app, &runtime.pool};
  auto library_sync = default_libraries::Cache::start(flashing->libraries);

  print_banner();
  runtime.start();

  http::TcpListener device_listener(std::move(*device_acceptor));
  auto device = serve(
      runtime, device_listener,
      [context](http::Request& request) { return device_route(context, std::nullopt, kDeviceBodyLimit, request); },
      "设备请求需要 JSON 对象。");

  std::optional<tls::TlsListener> tls_listener;
  std::optional<Served> https;
  try {
    tls_listener.emplace(tls::listener(runtime.io.get_executor(), tls_dir, args.tls_port));
    std::uint16_t tls_port = tls_listener->local_port();
    https = serve(runtime, *tls_listener, [context, tls_port](http::Request& request) {
      return workspace_route(context, tls_port, request);
    });
  } catch (...) {
    // HTTPS is optional: whatever went wrong is printed and the other
    // ports are served all the same.
    auto error = common::as_error(std::current_exception());
    if (!error) error = common::Error::caused_by("本机 HTTPS 异常", std::current_exception());
    common::print_error_line("本机 HTTPS 启动失败：" + error->joined());
  }
  // Drains and expires the serial-screen session between requests.
  WdxTicker wdx_ticker(app);

  http::TcpListener main_listener(std::move(*main_acceptor));
  auto main = serve(runtime, main_listener, [context](http::Request& request) {
    return workspace_route(context, std::nullopt, request);
  });
  if (interrupt) {
    interrupt->async_wait([server = main.server, app](const boost::system::error_code& ec, int) {
      if (ec) return;
      app->acceptance->cancel();  // before the port closes: no stage moves on while requests drain
      server->stop();
    });
  } else {
    main.server->stop();  // no way to be interrupted: shut down at once
  }

  std::exception_ptr first_error;
  await_server(main, first_error);
  device.server->stop();
  if (https) https->server->stop();
  if (https) await_server(*https, first_error);
  await_server(device, first_error);
  // Requests that were already running finish before the services they
  // call are shut down.
  runtime.pool.wait_idle();
  // Cancels the acceptance stages; queued and running tasks keep their state.
  app->acceptance->shutdown();
  {
    std::lock_guard previews(app->previews_lock);
    app->previews.stop_all();
  }
  // Ends the device-log session and waits for a running flash job, also
  // after a server failed.
  flashing->shutdown();
  wdx_ticker.stop();
  library_sync->stop();
  runtime.stop();
  if (first_error) std::rethrow_exception(first_error);
  return 0;
}

}  // namespace service
