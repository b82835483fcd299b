// quelor-studio: the local assistant service.
#include <csignal>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/error_line.h"
#include "fetch/fetch.h"
#include "main/run.h"

int main(int argc, char** argv) {
  // A peer that closes early must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  fetch::global_init();
  std::vector<std::string> args(argv, argv + argc);
  bool launch = args.size() > 1 && args[1] == "--studio-launch";
  try {
    return service::run(args, launch);
  } catch (...) {
    auto error = common::as_error(std::current_exception());
    if (!error) error = common::Error::caused_by("助手异常退出。", std::current_exception());
    common::print_error_line(error->report());
    return 1;
  }
}
