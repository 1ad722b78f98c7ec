#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

#include "app/helper.h"

int main(int argc, char** argv) {
  CLI::App app("Backup helper binary spawned by the Orvane agent for backup operations.",
               "orvane-backup");
  app.footer("Orvane RMM Backup Helper");
  orvane::app::HelperOptions opts;
  app.add_option("--socket", opts.socket_path, "IPC socket path to connect to the main agent");

  int status = 0;
  try {
    app.parse(argc, argv);
    status = orvane::app::runBackupHelper(opts);
  } catch (const CLI::ParseError& e) {
    status = app.exit(e);
    if (status != 0) status = 1;
  }
  // Command tasks still running are abandoned with the process: skip static
  // destruction, which they could otherwise race with.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
