// korvel-submit: sends one job to a print server and follows it to the end.
//
//   korvel-submit                                   one set of 4 simplex A4 sheets
//   korvel-submit --sets 3 --sheets 10 --plexity duplex --staple front
//   korvel-submit --auto-recover --time-limit 60
//
// The job description (job.h) becomes sets, sheets and pages on the server;
// the progress display (progress_display.h) follows the reports; the runner
// (job_runner.h) ties them together. The exit status tells the outcome (see
// --help).
#include "common/address.h"
#include "common/service.h"
#include "common/version.h"
#include "submit/job.h"
#include "submit/job_runner.h"
#include "submit/operator.h"
#include "submit/progress_display.h"

#include <vemra/proglibs/conduit/capture.h>

#include <CLI/CLI.hpp>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace submit;
using namespace vemra::iface::Korvel;

template <class E>
CLI::CheckedTransformer Choice(const std::map<std::string, E>& names) {
  return CLI::CheckedTransformer(names, CLI::ignore_case);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "korvel-submit: submits one print job to the print server (korvel-printd, or any server of\n"
      "the interface), shows its progress and exits when every sheet is printed and every set\n"
      "delivered. A runtime contradiction (an empty tray, a full output) is shown and recovered:\n"
      "with --auto-recover at once, otherwise after asking on the terminal."};
  app.footer(
      "Exit status: 0 job done; 1 sheets or sets failed, or a contradiction was not recovered;\n"
      "2 the command line describes no valid job; 3 no server answered; 4 the connection to the\n"
      "server was lost; 5 the time limit passed.");

  JobDescription job;
  std::string mediaSize = "A4";
  double timeLimit = 120;
  bool autoRecover = false, showEvents = false;
  std::string captureFile, address;

  app.add_option("--sets", job.sets, "sets in the job")->check(CLI::Range(1, 100000))->capture_default_str();
  app.add_option("--sheets", job.sheetsPerSet, "sheets per set")->check(CLI::Range(1, 100000))->capture_default_str();
  auto* pages = app.add_option("--pages-per-sheet", job.pagesPerSheet,
                               "pages per sheet: 1, or 2 for duplex (the default follows --plexity)")
                    ->check(CLI::Range(1, 2));
  app.add_option("--plexity", job.plexity, "simplex (front only), backplex (back only) or duplex (both sides)")
      ->transform(Choice<Plexity>(
          {{"simplex", PLEXITY_FRONTPLEX}, {"backplex", PLEXITY_BACKPLEX}, {"duplex", PLEXITY_DUPLEX}}))
      ->default_str("simplex");
  app.add_option("--media", job.mediaName, "media name; the server feeds from a tray holding it")
      ->capture_default_str();
  app.add_option("--media-size", mediaSize, "A4, A3, A5, letter, legal or WIDTHxLENGTH in mm")
      ->check(CLI::Validator(
          [](std::string& text) { return MediaSizeFromText(text) ? std::string() : "not a media size: " + text; },
          "SIZE"))
      ->capture_default_str();
  app.add_option("--weight", job.mediaWeight, "media weight in g/m2")->check(CLI::Range(1, 2000))->capture_default_str();
  app.add_option("--staple", job.staple, "staple each set: none, front, back, both or center")
      ->transform(Choice<StaplePostition>({{"none", STAPLEPOSTITION_NONE},
                                           {"front", STAPLEPOSTITION_FRONT},
                                           {"back", STAPLEPOSTITION_BACK},
                                           {"both", STAPLEPOSTITION_BOTH},
                                           {"center", STAPLEPOSTITION_CENTER}}))
      ->default_str("none");
  app.add_option("--fold", job.folding, "fold the sheets: none, half, tri-in, tri-out, gate, double-parallel or z")
      ->transform(Choice<Folding>({{"none", FOLDING_NONE},
                                   {"half", FOLDING_HALF_FOLD},
                                   {"tri-in", FOLDING_TRI_FOLD_IN},
                                   {"tri-out", FOLDING_TRI_FOLD_OUT},
                                   {"gate", FOLDING_GATE_FOLD},
                                   {"double-parallel", FOLDING_DOUBLE_PARALLEL},
                                   {"z", FOLDING_Z_FOLD}}))
      ->default_str("none");
  app.add_option("--punch", job.punch, "punch the sheets: none, 2, 3, 4 (holes) or fixed")
      ->transform(Choice<Punch>({{"none", PUNCH_NONE},
                                 {"2", PUNCH_TWO_HOLES},
                                 {"3", PUNCH_THREE_HOLES},
                                 {"4", PUNCH_FOUR_HOLES},
                                 {"fixed", PUNCH_FIXED}}))
      ->default_str("none");
  app.add_option("--output", job.output, "output location for the sets (default: the printer's first)");
  app.add_option("--job-name", job.name, "the job's name, as the server logs it")->capture_default_str();
  app.add_option("--time-limit", timeLimit, "give up after this many seconds")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  app.add_flag("--auto-recover", autoRecover,
               "answer each runtime contradiction at once with the recondition action that resolves it");
  app.add_flag("--events", showEvents, "also show the engine's events (printing, idle, held, ...)");
  app.add_option("--address", address,
                 "the server's address: unix:/absolute/path, tls:HOST:PORT (TCP with TLS: the server's "
                 "certificate must be for HOST and from a CA of --tls-ca) or tcp:HOST:PORT (unencrypted: "
                 "loopback only) (default: CONDUIT_ADDRESS_KORVEL, else the current user's default address)");
  korvel_tools::TlsFiles tls;
  app.add_option("--tls-cert", tls.certificate,
                 "for tls: addresses, this client's certificate and its intermediate CAs, PEM (default: "
                 "CONDUIT_TLS_CERT)")
      ->type_name("FILE");
  app.add_option("--tls-key", tls.privateKey,
                 "the private key of --tls-cert, unencrypted PEM; keep it mode 0600 (default: CONDUIT_TLS_KEY)")
      ->type_name("FILE");
  app.add_option("--tls-ca", tls.trustAnchors,
                 "the CA certificates that the server's certificate must chain up to, a PEM file or a hashed "
                 "directory (default: CONDUIT_TLS_CA)")
      ->type_name("FILE");
  app.add_option("--capture", captureFile,
                 "write every message of the connection to this file, for korvel-inspect (the same as "
                 "CONDUIT_CAPTURE; \"%p\" becomes the process id)");
  std::vector<std::string> serverUsers;
  app.add_option("--server-user", serverUsers,
                 "also trust a server run by this user (NAME or UID) at the address given, e.g. a system "
                 "service's account; repeat for more")
      ->type_name("USER");
  app.set_version_flag("--version", korvel_tools::VersionText("korvel-submit"),
                       "show the versions of the program, the interface and the runtime protocol");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : static_cast<int>(Outcome::kUsage);
  }

  if (const std::string problem = korvel_tools::UseAddress(address); !problem.empty()) {
    std::cerr << "korvel-submit: " << problem << '\n';
    return static_cast<int>(Outcome::kUsage);
  }
  if (const std::string problem = korvel_tools::AcceptServerUsers(serverUsers); !problem.empty()) {
    std::cerr << "korvel-submit: " << problem << '\n';
    return static_cast<int>(Outcome::kUsage);
  }
  if (const std::string problem = korvel_tools::UseTlsFiles(tls); !problem.empty()) {
    std::cerr << "korvel-submit: " << problem << '\n';
    return static_cast<int>(Outcome::kUsage);
  }
  const auto size = MediaSizeFromText(mediaSize);
  job.mediaWidth = size->first;
  job.mediaLength = size->second;
  if (pages->count() == 0) job.pagesPerSheet = job.plexity == PLEXITY_DUPLEX ? 2 : 1;
  if (!captureFile.empty()) {
    try {
      vemra::proglibs::conduit::capture::SetCaptureFile(captureFile);
    } catch (const std::exception& error) {
      std::cerr << "korvel-submit: " << error.what() << '\n';
      return static_cast<int>(Outcome::kUsage);
    }
  }

  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const auto display = MakeProgressDisplay(std::cout, terminal);
  const auto decider = autoRecover ? MakeAutoRecover() : MakeTerminalOperator(STDIN_FILENO, std::cout, *display);
  RunOptions options;
  options.timeLimit = std::chrono::milliseconds(static_cast<long long>(timeLimit * 1000));
  options.decider = decider.get();
  options.display = display.get();
  options.showEvents = showEvents;

  std::cout << "submitting \"" << job.name << "\": " << job.sets << " sets of " << job.sheetsPerSet << " sheets ("
            << job.TotalSheets() << " sheets, " << job.pagesPerSheet << " pages each) on " << job.mediaName << " "
            << job.mediaWidth << "x" << job.mediaLength << " mm\n" << std::flush;
  const RunResult result = SubmitJob(job, options);
  if (result.outcome == Outcome::kDone) {
    std::cout << result.message << '\n';
  } else {
    std::cerr << "korvel-submit: " << result.message << '\n';
  }
  return static_cast<int>(result.outcome);
}
