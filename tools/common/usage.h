// What a program does when CLI11 turns its command line down: --help and
// --version print and exit 0; a mistake prints "PROGRAM: what is wrong"
// and where to look, and exits 2, the status of every usage mistake.
#ifndef KORVEL_TOOLS_COMMON_USAGE_H
#define KORVEL_TOOLS_COMMON_USAGE_H

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

namespace korvel_tools {

// The exit status of every usage mistake, in every program.
inline constexpr int kUsageStatus = 2;

// `prefix` goes before each line of the message (a journal priority).
inline int UsageExit(CLI::App& app, const CLI::ParseError& error, const std::string& program,
                     const std::string& prefix = {}) {
  if (error.get_exit_code() == 0) return app.exit(error);   // --help, --version
  std::cerr << prefix << program << ": " << error.what() << '\n'
            << prefix << "(" << program << " --help lists the options)\n";
  return kUsageStatus;
}

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_USAGE_H
