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
#include "common/help.h"
#include "common/options.h"
#include "common/usage.h"
#include "common/recovery.h"
#include "common/service.h"
#include "common/tls_options.h"
#include "common/version.h"
#include "submit/job.h"
#include "submit/job_runner.h"
#include "submit/operator.h"
#include "submit/progress_display.h"

#include <vemra/proglibs/conduit/capture.h>

#include <CLI/CLI.hpp>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using namespace submit;
using namespace vemra::iface::Korvel;

using korvel_tools::Choice;
using korvel_tools::Seconds;
using korvel_tools::Whole;
using korvel_tools::Fold;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "korvel-submit: submits one print job to the print server (korvel-printd, or any server of\n"
      "the interface), shows its progress and exits when every sheet is printed and every set\n"
      "delivered. A runtime contradiction (an empty tray, a full output) is shown and recovered:\n"
      "with --auto-recover at once, otherwise after asking on the terminal."};
  app.footer(
      "Exit status: 0 job done; 1 sheets or sets failed, or a contradiction was not recovered;\n"
      "2 usage: the command line describes no valid job, or its settings cannot work; 3 no server\n"
      "answered; 4 the connection to the server was lost; 5 the time limit passed; 6 a server\n"
      "answered and refused the connection (TLS, access, its limits).");

  JobDescription job;
  std::string mediaSize = "A4";
  double timeLimit = 120;
  bool autoRecover = false, showEvents = false;
  std::string captureFile, address;

  app.get_formatter()->column_width(korvel_tools::kHelpOptionColumn);
  app.add_option("--sets", job.sets, "sets in the job")->check(Whole(1, 100000))->type_name("N")->capture_default_str();
  app.add_option("--sheets", job.sheetsPerSet, "sheets per set")->check(Whole(1, 100000))->type_name("N")->capture_default_str();
  auto* pages = app.add_option("--pages-per-sheet", job.pagesPerSheet,
                               Fold("pages per sheet: 1, or 2 for duplex (the default follows --plexity)"))
                    ->check(Whole(1, 2))->type_name("N");
  app.add_option("--plexity", job.plexity, Fold("simplex (front only), backplex (back only) or duplex (both sides)"))
      ->type_name("SIDES")
      ->transform(Choice<Plexity>(
          {{"simplex", PLEXITY_FRONTPLEX}, {"duplex", PLEXITY_DUPLEX}, {"backplex", PLEXITY_BACKPLEX}}))
      ->default_str("simplex");
  app.add_option("--media", job.mediaName, Fold("media name; the server feeds from a tray holding it"))
      ->type_name("NAME")->capture_default_str();
  app.add_option("--media-size", mediaSize, Fold("A4, A3, A5, letter, legal or WIDTHxLENGTH in mm"))
      ->check(CLI::Validator(
          [](std::string& text) { return MediaSizeFromText(text) ? std::string() : "not a media size: " + text; },
          ""))
      ->type_name("SIZE")
      ->capture_default_str();
  app.add_option("--weight", job.mediaWeight, "media weight in g/m2")->check(Whole(1, 2000))->type_name("G")->capture_default_str();
  app.add_option("--staple", job.staple, Fold("staple each set: none, front, back, both or center"))
      ->type_name("WHERE")
      ->transform(Choice<StaplePostition>({{"none", STAPLEPOSTITION_NONE},
                                           {"front", STAPLEPOSTITION_FRONT},
                                           {"back", STAPLEPOSTITION_BACK},
                                           {"both", STAPLEPOSTITION_BOTH},
                                           {"center", STAPLEPOSTITION_CENTER}}))
      ->default_str("none");
  app.add_option("--fold", job.folding, Fold("fold the sheets: none, half, tri-in, tri-out, gate, double-parallel or z"))
      ->type_name("FOLD")
      ->transform(Choice<Folding>({{"none", FOLDING_NONE},
                                   {"half", FOLDING_HALF_FOLD},
                                   {"tri-in", FOLDING_TRI_FOLD_IN},
                                   {"tri-out", FOLDING_TRI_FOLD_OUT},
                                   {"gate", FOLDING_GATE_FOLD},
                                   {"double-parallel", FOLDING_DOUBLE_PARALLEL},
                                   {"z", FOLDING_Z_FOLD}}))
      ->default_str("none");
  app.add_option("--punch", job.punch, Fold("punch the sheets: none, 2, 3, 4 (holes) or fixed"))
      ->type_name("HOLES")
      ->transform(Choice<Punch>({{"none", PUNCH_NONE},
                                 {"2", PUNCH_TWO_HOLES},
                                 {"3", PUNCH_THREE_HOLES},
                                 {"4", PUNCH_FOUR_HOLES},
                                 {"fixed", PUNCH_FIXED}}))
      ->default_str("none");
  app.add_option("--output", job.output, Fold("output location for the sets (default: the printer's first)"))
      ->type_name("NAME");
  app.add_option("--job-name", job.name, Fold("the job's name, sent as each set's file name"))->type_name("NAME")->capture_default_str();
  app.add_option("--time-limit", timeLimit, "give up after this many seconds")
      ->check(Seconds(0.1, 86400.0))
      ->type_name("S")
      ->capture_default_str();
  app.add_flag("--auto-recover", autoRecover,
               Fold("answer each runtime contradiction at once with the recondition action that resolves it "
                    "(without it, korvel-submit asks: y done, n not yet, q give the job up)"));
  app.add_flag("--events", showEvents, Fold("also show the engine's events (printing, idle, held, ...)"));
  app.add_option("--address", address,
                 Fold("the server's address: unix:/absolute/path, tls:HOST:PORT (TCP with TLS: the server's "
                      "certificate must be for HOST and from a CA of --tls-ca) or tcp:HOST:PORT (unencrypted: "
                      "loopback only) (default: CONDUIT_ADDRESS_KORVEL, else the current user's default address)"))
      ->type_name("ADDRESS");
  korvel_tools::TlsFiles tls;
  korvel_tools::AddTlsOptions(app, tls, "client", "the server's certificate");
  app.add_option("--capture", captureFile,
                 Fold("write every message of the connection to this file, for korvel-inspect (the same as "
                      "CONDUIT_CAPTURE; \"%p\" becomes the process id)"))->type_name("FILE");
  std::vector<std::string> serverUsers;
  app.add_option("--server-user", serverUsers,
                 Fold("also trust a server run by this user (NAME or UID) at the address given, e.g. a system "
                      "service's account; repeat for more"))
      ->type_name("USER");
  app.set_version_flag("--version", korvel_tools::VersionText("korvel-submit"),
                       korvel_tools::Fold("show the versions of the program, the interface and the runtime protocol"));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return korvel_tools::UsageExit(app, error, "korvel-submit");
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

  using korvel_tools::Count;
  std::cout << "submitting \"" << job.name << "\": " << Count(job.sets, "set", "sets") << " of "
            << Count(job.sheetsPerSet, "sheet", "sheets") << " (" << Count(job.TotalSheets(), "sheet", "sheets") << ", "
            << Count(job.pagesPerSheet, "page", "pages") << " each) on " << job.mediaName << " " << job.mediaWidth
            << "x" << job.mediaLength << " mm\n"
            << std::flush;
  const RunResult result = SubmitJob(job, options);
  if (result.outcome == Outcome::kDone) {
    std::cout << result.message << '\n';
  } else {
    std::cerr << "korvel-submit: " << result.message << '\n';
  }
  return static_cast<int>(result.outcome);
}
