/*
 * Parses the command line and runs one of two jobs: a bare metal recovery when the bmr-recover
 * subcommand is given, otherwise a helper session with the agent. Either job's return value
 * becomes the exit status, and the process ends without running static destructors.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/bmr_command.h"
#include "app/helper.h"
#include "platform/cmdline.h"

int main(int argc, char** argv) {
  CLI::App app("Backup helper binary spawned by the Orvane agent for backup operations.",
               "orvane-backup");
  app.footer("Orvane RMM Backup Helper");
  orvane::app::HelperOptions opts;
  app.add_option("--socket", opts.socket_path, "IPC socket path to connect to the main agent");

  orvane::app::BMRRecoverFlags bmr;
  CLI::App* recover = app.add_subcommand("bmr-recover", "Run token-driven bare metal recovery");
  recover->add_option("--token", bmr.token,
                      "BMR recovery token (\"-\" reads it from standard input; without the "
                      "flag it is taken from ORVANE_BMR_TOKEN)");
  recover->add_option("--server", bmr.server, "Orvane server URL")->required();
  // Each flag takes exactly one value and repeats add up: two flags give two entries, and an
  // argument after a value is not swallowed.
  recover
      ->add_option("--target-path", bmr.targetPaths,
                   "Target path override in the form source=target; may be repeated")
      ->take_all()
      ->allow_extra_args(false);

  int status = 0;
  try {
    // CLI11 takes the arguments without the program name, last first.
    std::vector<std::string> args = orvane::platform::processArguments(argc, argv);
    // Drops the program name; the check keeps erase() off an empty list.
    if (!args.empty()) args.erase(args.begin());
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    if (recover->parsed()) {
      status = orvane::app::execBMRRecover(bmr, std::cin, std::cout, std::cerr);
    } else {
      status = orvane::app::runBackupHelper(opts);
    }
  } catch (const CLI::ParseError& e) {
    // Asking for help also arrives here as an exception, with exit code 0. CLI11's various error
    // codes are all reduced to 1.
    status = app.exit(e);
    if (status != 0) status = 1;
  }
  // Command tasks still running are abandoned with the process: skip static
  // destruction, which they could otherwise race with.
  std::fflush(stdout);
  // _Exit() does not flush stdio buffers, so output still waiting there would be lost without
  // these calls.
  std::fflush(stderr);
  std::_Exit(status);
}
