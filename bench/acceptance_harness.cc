// Prints the mock serial-port script of an acceptance suite (a JSON file
// with "uart_id" and "cases"), as the simulator stage puts it in front of
// the project's main.lua. Used by bench/acceptance_sim.sh.
#include <iostream>

#include "common/files.h"
#include "wdx_acceptance/simulate.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: acceptance_harness <suite.json>\n";
    return 2;
  }
  try {
    auto suite = nlohmann::json::parse(common::read_file(argv[1]));
    std::cout << wdx_acceptance::harness(suite["uart_id"].get<unsigned>(), wdx_acceptance::cases(suite["cases"]));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
