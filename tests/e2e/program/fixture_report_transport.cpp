// The test build's report hosts: the fixture server that a test names in its private home (the file
// "report-api" beside the data folder: the server's address on the first line, then its CA). Without
// that file reports go to a loopback port where nothing listens. Never part of the shipped program.
#include <fstream>
#include <sstream>

#include "app/diag/report_actions.h"
#include "core/runtime/fs.h"

namespace talvex {

const ReportTransport& report_transport() {
  static const ReportTransport transport = [] {
    std::string base = "https://127.0.0.1:9", ca;
    if (auto data = env_var("XDG_DATA_HOME")) {
      std::ifstream in(fs::path(*data).parent_path() / "report-api");
      std::string first;
      if (std::getline(in, first) && !first.empty()) {
        base = first;
        std::stringstream rest;
        rest << in.rdbuf();
        ca = rest.str();
      }
    }
    return ReportTransport{base, base, https_report_post(ca)};
  }();
  return transport;
}

}  // namespace talvex
