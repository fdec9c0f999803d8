// korvel-printd: a print-server simulator, and the reference implementation
// of the server side of the interface.
//
//   korvel-printd                          serve with two trays and two outputs
//   korvel-printd -v 2 --ppm 600           log every call, print fast
//   korvel-printd --contradiction tray-empty@5
//                                          tray runs empty after 5 sheets
//   korvel-printd --listen unix:/run/korvel.socket --listen tls:0.0.0.0:7300
//       --tls-cert server.crt --tls-key server.key --tls-ca ca.crt
//                                          local clients, and remote ones over TLS
//
// It registers an IPrintDevice (device.h) over a simulated engine
// (engine.h) and serves until SIGINT or SIGTERM. SIGUSR1 empties the tray in
// use and SIGUSR2 fills the output in use, to try recovery by hand.
#include "common/address.h"
#include "common/help.h"
#include "common/options.h"
#include "common/usage.h"
#include "common/user_terms.h"
#include "printd/clients.h"
#include "printd/console.h"
#include "common/service.h"
#include "common/tls_options.h"
#include "common/version.h"
#include "printd/descriptor_limit.h"
#include "printd/device.h"
#include "printd/engine.h"
#include "printd/log.h"
#include "printd/signals.h"

#include <vemra/proglibs/conduit/capture.h>

#include <CLI/CLI.hpp>

#include <condition_variable>
#include <cstdlib>
#include <set>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace printd;

// A whole number that fits an int.
bool Number(const std::string& text, long long& value) {
  return korvel_tools::ParseWhole(text, value) && value >= -2147483647LL && value <= 2147483647LL;
}

// "ID:MEDIA:WEIGHT:SHEETS[:WIDTHxLENGTH]", e.g. "3:glossy:170:200:210x297".
std::string ParseTray(const std::string& text, Tray& tray) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.size() != 4 && parts.size() != 5) return "a tray is ID:MEDIA:WEIGHT:SHEETS[:WIDTHxLENGTH]";
  long long id = 0, weight = 0, sheets = 0, width = 210, length = 297;
  const std::string numbers = "tray \"" + text + "\": ID, WEIGHT, SHEETS and the size are numbers";
  if (!Number(parts[0], id) || !Number(parts[2], weight) || !Number(parts[3], sheets)) return numbers;
  if (parts.size() == 5) {
    const auto x = parts[4].find('x');
    if (x == std::string::npos) return "a tray's size is WIDTHxLENGTH in millimetres";
    if (!Number(parts[4].substr(0, x), width) || !Number(parts[4].substr(x + 1), length)) return numbers;
  }
  if (sheets < 0) return "a tray holds 0 sheets or more";
  if (weight <= 0 || width <= 0 || length <= 0) return "tray \"" + text + "\": WEIGHT and the size are above 0";
  tray.id = static_cast<int>(id);
  tray.media.setName(parts[1]);
  tray.media.setWeight(static_cast<int>(weight));
  tray.capacity = tray.sheets = static_cast<int>(sheets);
  tray.media.setWidth(static_cast<int>(width));
  tray.media.setLength(static_cast<int>(length));
  return {};
}

// "NAME:CAPACITY", e.g. "stacker:2000".
std::string ParseOutput(const std::string& text, OutputBin& bin) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return "an output is NAME:CAPACITY";
  bin.name = text.substr(0, colon);
  long long capacity = 0;
  if (!Number(text.substr(colon + 1), capacity)) return "output \"" + text + "\": CAPACITY is a number";
  if (capacity <= 0) return "an output takes at least one sheet";
  bin.capacity = static_cast<int>(capacity);
  return {};
}

// "KIND@SHEETS", e.g. "output-full@12".
std::string ParseContradiction(const std::string& text, ScheduledContradiction& scheduled) {
  const auto at = text.find('@');
  const auto kind = ContradictionKindFromName(text.substr(0, at));
  if (!kind || at == std::string::npos) return "a contradiction is KIND@SHEETS, KIND one of tray-empty, output-full, waste-full";
  scheduled.kind = *kind;
  long long sheets = 0;
  if (!Number(text.substr(at + 1), sheets)) return "contradiction \"" + text + "\": SHEETS is a number";
  if (sheets <= 0) return "a contradiction comes after at least one sheet";
  scheduled.afterSheets = static_cast<int>(sheets);
  return {};
}

// Why a local address cannot take a server: its folder is missing or is no
// folder. Empty when it can (or is no local address); the runtime checks the rest.
std::string FolderProblem(const std::string& address) {
  const std::string prefix = "unix:";
  if (address.compare(0, prefix.size(), prefix) != 0) return {};
  const std::string path = address.substr(prefix.size());
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  const std::string folder = path.substr(0, slash);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return "the folder " + folder + " of the address does not exist";
  if (!S_ISDIR(info.st_mode)) return folder + " (in the address) is not a folder";
  return {};
}

// Makes a command line check out of a parser. CLI11 takes an empty string as approval and other
// text as the error, which is just what the parsers return. The parsed value is thrown away here;
// main parses the accepted text again into the configuration.
template <class T>
CLI::Validator Checked(std::string (*parse)(const std::string&, T&)) {
  return CLI::Validator(
      [parse](std::string& text) {
        T value;
        return parse(text, value);
      },
      "");
}

// The command line, as parsed.
struct Options {
  int verbosity = Log::kJobs;
  int pagesPerMinute = 120;
  std::vector<std::string> trays, outputs, contradictions;
  int punchWaste = DefaultConfig().punchWasteCapacity;
  std::string captureFile, address;
  std::vector<std::string> listens;
  korvel_tools::TlsFiles tls;
  int callbackDeadline = 2000;
  std::string consoleAddress;
  bool consoleControl = false;
  std::vector<std::string> consoleHosts;
  std::string consoleTokenFile;
  int stallLimit = 30000;
  korvel_tools::ServiceOptions service;
  Log::Format logFormat = Log::Format::kText;
};

// The console's options besides --console and --console-control, and the
// engine's stall limit.
void AddConsoleOptions(CLI::App& app, Options& o, CLI::Option* console) {
  using korvel_tools::Fold;
  app.add_option("--console-host", o.consoleHosts,
                 Fold("a name the console also answers to (a request names its host, and only the console's "
                      "addresses and the machine's own names are taken), e.g. printer7.example.org behind a "
                      "DNS alias; repeat for more"))
      ->type_name("NAME")
      ->needs(console);
  app.add_option("--console-token-file", o.consoleTokenFile,
                 Fold("a file (mode 0600) whose first line is the operator's bearer token: the console's buttons "
                      "then need \"Authorization: Bearer TOKEN\" (or, beyond loopback, a client certificate from "
                      "the CAs of --tls-ca)"))
      ->type_name("FILE")
      ->needs(console);
  app.add_option("--stall-limit", o.stallLimit,
                 Fold("milliseconds a set whose sheet is next in the paper path may send nothing before it is "
                      "failed, its client told, so that the engine goes on with the other clients (0: wait "
                      "however long)"))
      ->type_name("MS")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
}

// The console's settings from the command line; `problem` set when they
// cannot serve (a usage error).
Console::Options ConsoleOptionsFrom(const Options& o, std::string& problem) {
  Console::Options options;
  Console::ParseAddress(o.consoleAddress, options, problem);
  options.control = o.consoleControl;
  options.names = o.consoleHosts;
  const auto orEnvironment = [](const std::string& given, const char* name) {
    const char* value = std::getenv(name);
    return !given.empty() || value == nullptr ? given : std::string(value);
  };
  options.tls.certificate = orEnvironment(o.tls.certificate, "CONDUIT_TLS_CERT");
  options.tls.privateKey = orEnvironment(o.tls.privateKey, "CONDUIT_TLS_KEY");
  options.tls.trustAnchors = orEnvironment(o.tls.trustAnchors, "CONDUIT_TLS_CA");
  if (!o.consoleTokenFile.empty() && !Console::ReadTokenFile(o.consoleTokenFile, options.token, problem)) return options;
  problem = Console::CheckOptions(options);
  return options;
}

void AddOptions(CLI::App& app, Options& o) {
  app.footer(
      "Exit status: 0 stopped by a signal; 1 could not serve (the message says why: another server\n"
      "holds the address, a TLS file that cannot be used, the console's port is taken); 2 usage (a\n"
      "bad option or value, an address whose folder does not exist, a tls: address without the\n"
      "files it needs, a capture file that cannot be made).\n"
      "Warnings and errors go to standard error, the rest of the log to standard output.");
  app.get_formatter()->column_width(korvel_tools::kHelpOptionColumn);
  using korvel_tools::Fold;
  app.add_option("--address", o.address,
                 Fold("listen at this address: unix:/absolute/path, tls:HOST:PORT or tcp:HOST:PORT (see --listen) "
                      "(default: CONDUIT_ADDRESS_KORVEL, else the current user's default address)"))
      ->type_name("ADDRESS");
  app.add_option("--listen", o.listens,
                 Fold("listen at this address; repeat to listen at several at once, e.g. a local socket for local "
                      "clients and tls:0.0.0.0:7300 for remote ones. unix:/absolute/path, tls:HOST:PORT (TCP with "
                      "TLS, certificates checked both ways) or tcp:HOST:PORT (unencrypted: loopback only); port 0 "
                      "takes a free port, which the line \"serving at\" names. Instead of --address"))
      ->type_name("ADDRESS")
      ->excludes(app.get_option("--address"));
  korvel_tools::AddTlsOptions(app, o.tls, "server", "clients' certificates");
  app.add_option("-v,--verbosity", o.verbosity,
                 Fold("0: errors only; 1: sets, sheets and contradictions; 2: also every call received, with its "
                      "arguments; 3: also every call back to a client"))
      ->check(korvel_tools::Whole(0, 3))
      ->capture_default_str();
  app.add_option("--log-format", o.logFormat,
                 Fold("text: lines headed by the date and time; json: one JSON object a line with time, level, "
                      "client and message"))
      ->type_name("FORMAT")
      ->transform(korvel_tools::Choice<Log::Format>({{"text", Log::Format::kText}, {"json", Log::Format::kJson}}))
      ->default_str("text");
  app.add_option("--ppm", o.pagesPerMinute, Fold("pages per minute the engine prints (a duplex sheet is two pages)"))
      ->check(korvel_tools::Whole(1, 60000))
      ->capture_default_str();
  app.add_option("--tray", o.trays,
                 Fold("an input tray, ID:MEDIA:WEIGHT:SHEETS[:WIDTHxLENGTH] (mm); repeat for more. Default: "
                      "1:plain:80:500 and 2:heavy:160:250, both A4"))
      ->type_name("TRAY")
      ->check(Checked(ParseTray));
  app.add_option("--output", o.outputs,
                 Fold("an output location, NAME:CAPACITY in sheets; repeat for more. The first takes sets that name "
                      "none. Default: stacker:2000 and top-tray:250"))
      ->type_name("OUTPUT")
      ->check(Checked(ParseOutput));
  app.add_option("--punch-waste", o.punchWaste, Fold("punched sheets until the punch waste container is full (0: never)"))
      ->check(korvel_tools::Whole(0, 2147483647))
      ->capture_default_str();
  app.add_option("--contradiction", o.contradictions,
                 Fold("simulate a runtime contradiction after so many sheets, KIND@SHEETS with KIND one of "
                      "tray-empty, output-full, waste-full; repeat for more"))
      ->type_name("KIND@SHEETS")
      ->check(Checked(ParseContradiction));
  app.add_option("--callback-deadline", o.callbackDeadline,
                 Fold("milliseconds a client may take to answer a call back (a progress report, an event); one "
                      "that takes longer is dropped, so that it cannot hold up the others (0: wait however long)"))
      ->type_name("MS")
      ->check(korvel_tools::Whole(0, 3600000))
      ->capture_default_str();
  auto* consoleOption =
      app.add_option("--console", o.consoleAddress,
                     Fold("serve a live console of the printer at http://HOST:PORT/ (PORT alone: on loopback; 0: "
                          "any free port, which the log names); beyond loopback at https://, with --tls-cert and "
                          "--tls-key"))
          ->type_name("[HOST:]PORT")
          ->check(CLI::Validator(
              [](std::string& text) {
                Console::Options options;
                std::string problem;
                return Console::ParseAddress(text, options, problem) ? std::string() : problem;
              },
              ""));
  app.add_flag("--console-control", o.consoleControl,
               Fold("offer the console's buttons: raise a contradiction, resolve a hold"))
      ->needs(consoleOption);
  AddConsoleOptions(app, o, consoleOption);
  app.add_option("--capture", o.captureFile,
                 Fold("write every message of every connection to this file, for korvel-inspect (the same as "
                      "CONDUIT_CAPTURE; \"%p\" becomes the process id)"))
      ->type_name("FILE");
  app.add_option("--allow-user", o.service.allowUsers,
                 Fold("also serve job clients running as this user (NAME or UID); repeat for more"))
      ->type_name("USER");
  app.add_option("--allow-group", o.service.allowGroups,
                 Fold("also serve job clients whose user belongs to this group (NAME or GID); repeat for more"))
      ->type_name("GROUP");
  auto* activation = app.add_flag("--socket-activation", o.service.socketActivation,
                                  Fold("serve on the listening socket the service manager passed (LISTEN_FDS), "
                                       "instead of binding an address"));
  activation->excludes(app.get_option("--address"));
  app.set_version_flag("--version", korvel_tools::VersionText("korvel-printd"),
                       korvel_tools::Fold("show the versions of the program, the interface and the runtime protocol"));
}

// Two trays with one id, or two outputs with one name: a client could not
// tell them apart, nor could the engine.
std::string DuplicateProblem(const Options& o) {
  std::set<int> trays;
  for (const std::string& text : o.trays) {
    Tray tray;
    ParseTray(text, tray);
    if (!trays.insert(tray.id).second) {
      return "--tray: tray " + std::to_string(tray.id) + " is given twice (each tray needs an id of its own)";
    }
  }
  std::set<std::string> outputs;
  for (const std::string& text : o.outputs) {
    OutputBin bin;
    ParseOutput(text, bin);
    if (!outputs.insert(bin.name).second) {
      return "--output: output " + bin.name + " is given twice (each output needs a name of its own)";
    }
  }
  return {};
}

// A tls: address needs this server's certificate and key and the CAs of
// its clients' certificates, from the options or the environment; said
// now, in the options' names, instead of when the server registers.
std::string TlsProblem(const Options& o) {
  std::vector<std::string> addresses = o.listens;
  std::string from = "--listen";
  const auto fromVariable = [&](const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return false;
    std::istringstream words(value);
    for (std::string word; words >> word;) addresses.push_back(word);
    from = name;
    return true;
  };
  if (addresses.empty() && !o.address.empty()) {
    addresses.push_back(o.address);
    from = "--address";
  }
  if (addresses.empty() && !fromVariable("CONDUIT_LISTEN_KORVEL")) fromVariable("CONDUIT_ADDRESS_KORVEL");
  std::string tls;
  for (const std::string& address : addresses) {
    if (address.compare(0, 4, "tls:") == 0) tls = address;
  }
  if (tls.empty()) return {};
  const struct {
    const std::string& file;
    const char* option;
    const char* variable;
    const char* what;
  } needed[] = {{o.tls.certificate, "--tls-cert", "CONDUIT_TLS_CERT", "this server's certificate"},
                {o.tls.privateKey, "--tls-key", "CONDUIT_TLS_KEY", "the private key of its certificate"},
                {o.tls.trustAnchors, "--tls-ca", "CONDUIT_TLS_CA", "the CAs that clients' certificates chain up to"}};
  for (const auto& each : needed) {
    if (each.file.empty() && std::getenv(each.variable) == nullptr) {
      return from + " " + tls + " needs " + each.what + ": " + each.option + " FILE (or " + each.variable + ")";
    }
  }
  return {};
}

// Puts the addresses, accounts and TLS files to use. Empty when they can be
// used, else what is wrong with them (a usage error).
std::string UseOptions(const Options& o) {
  if (std::string problem = korvel_tools::UseAddress(o.address); !problem.empty()) return problem;
  if (std::string problem = korvel_tools::ApplyServiceOptions(o.service); !problem.empty()) return problem;
  if (std::string problem = korvel_tools::UseListenAddresses(o.listens); !problem.empty()) return problem;
  if (std::string problem = korvel_tools::UseTlsFiles(o.tls); !problem.empty()) return problem;
  if (std::string problem = TlsProblem(o); !problem.empty()) return problem;
  if (std::string problem = DuplicateProblem(o); !problem.empty()) return problem;
  if (!o.consoleAddress.empty()) {
    std::string problem;
    ConsoleOptionsFrom(o, problem);
    if (!problem.empty()) return "console: " + problem;
  }
  if (!o.captureFile.empty()) {
    try {
      vemra::proglibs::conduit::capture::SetCaptureFile(o.captureFile);
    } catch (const std::exception& error) {
      return std::string("--capture: ") + error.what();
    }
  }
  // A folder the operator named must exist; the default address's private
  // folder is made by the runtime.
  const bool named = !o.address.empty() || !o.listens.empty() || std::getenv("CONDUIT_ADDRESS_KORVEL") != nullptr;
  if (o.service.socketActivation || !named) return {};
  const std::vector<std::string> listenAt =
      o.listens.empty() ? std::vector<std::string>{korvel_tools::CurrentAddress()} : o.listens;
  for (const std::string& at : listenAt) {
    if (const std::string problem = FolderProblem(at); !problem.empty()) return "cannot serve at " + at + ": " + problem;
  }
  return {};
}

EngineConfig ConfigFrom(const Options& o) {
  EngineConfig config = DefaultConfig();
  config.pagesPerMinute = o.pagesPerMinute;
  config.punchWasteCapacity = o.punchWaste;
  config.stallLimit = std::chrono::milliseconds(o.stallLimit);
  if (!o.trays.empty()) {
    config.trays.clear();
    for (const std::string& text : o.trays) ParseTray(text, config.trays.emplace_back());
  }
  if (!o.outputs.empty()) {
    config.outputs.clear();
    for (const std::string& text : o.outputs) ParseOutput(text, config.outputs.emplace_back());
  }
  for (const std::string& text : o.contradictions) ParseContradiction(text, config.schedule.emplace_back());
  return config;
}

// Starts the console of --console and logs where it is; null with `problem`
// when it cannot listen.
std::unique_ptr<Console> StartConsole(const Options& o, const std::shared_ptr<Engine>& engine,
                                      const std::shared_ptr<Clients>& clients, const std::shared_ptr<Log>& log,
                                      std::string& problem) {
  const Console::Options options = ConsoleOptionsFrom(o, problem);
  auto console = std::make_unique<Console>(options, engine, clients, log);
  if (!problem.empty() || !console->Start(problem)) return nullptr;
  log->Notice("console at " + console->Url() + (o.consoleControl ? " (with its buttons)" : ""));
  // Beyond loopback, who can reach the machine can watch: said as a warning.
  if (Console::IsLoopback(options.host)) {
    log->Notice(console->Reach());
  } else {
    log->Warning(console->Reach());
  }
  return console;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "korvel-printd: a print-server simulator. It offers the print device to job clients\n"
      "(korvel-submit), prints their sheets on a simulated engine, reports progress and\n"
      "runtime contradictions, and waits for the fitting recondition action before it goes on.\n"
      "Stop it with SIGINT or SIGTERM; SIGUSR1 empties the tray in use, SIGUSR2 fills the output in use."};
  Options o;
  AddOptions(app, o);
  // Under systemd, standard error may be the journal: the lines that end
  // the program carry the priority of an error there too.
  const bool errorsToJournal = Log::JournalStream(STDERR_FILENO);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return korvel_tools::UsageExit(app, error, "korvel-printd", Log::PriorityPrefix(Log::kError, errorsToJournal));
  }
  const auto log = std::make_shared<Log>(o.verbosity, std::cout, std::cerr, o.logFormat,
                                         Log::JournalStream(STDOUT_FILENO), errorsToJournal);
  if (const std::string problem = UseOptions(o); !problem.empty()) {
    std::cerr << Log::PriorityPrefix(Log::kError, errorsToJournal) << "korvel-printd: "
              << korvel_tools::InUserTerms(problem) << '\n';
    return korvel_tools::kUsageStatus;
  }
  const EngineConfig config = ConfigFrom(o);

  // What the signal thread tells the main thread. Declared before the watcher,
  // so that it outlives the watcher's thread.
  std::mutex mutex;
  std::condition_variable stopped;
  int stopSignal = 0;
  // Before any thread starts, so that only the watcher's thread takes these.
  SignalWatcher signals{SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

  const Log::Capture runtimeReports(*log);
  log->Notice(RaiseDescriptorLimit());
  const auto engine = std::make_shared<Engine>(config, log);
  const auto clients = std::make_shared<Clients>(log, std::chrono::milliseconds(o.callbackDeadline),
                                                 [engine](const void* owner) { engine->DropOwner(owner); });
  const auto device = std::make_shared<PrintDevice>(engine, log, clients);
  engine->SetObserver(device);

  signals.Start([&mutex, &stopped, &stopSignal, engine](int signal) {
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      engine->Raise(signal == SIGUSR1 ? ContradictionKind::kTrayEmpty : ContradictionKind::kOutputFull);
      return true;
    }
    std::lock_guard<std::mutex> lock(mutex);
    stopSignal = signal;
    stopped.notify_all();
    return false;
  });

  BoundEveryCallToClients(std::chrono::milliseconds(o.callbackDeadline));
  try {
    PrintDevice::Serve(device);
  } catch (const std::exception& error) {
    log->Error("korvel-printd: cannot serve: " + korvel_tools::InUserTerms(error.what()));
    return 1;
  }
  // Orders that arrived meanwhile wait in the engine's queue.
  engine->Start();
  std::unique_ptr<Console> console;
  if (!o.consoleAddress.empty()) {
    std::string problem;
    console = StartConsole(o, engine, clients, log, problem);
    if (!console) {
      log->Error("korvel-printd: console: " + problem);
      engine->Stop(std::chrono::seconds(1));
      PrintDevice::Withdraw();
      clients->Shutdown(std::chrono::seconds(2));
      engine->Join();
      return 1;
    }
  }
  const std::string where = korvel_tools::ServingAddresses(o.service.socketActivation);
  log->Notice("korvel-printd is serving at " + where + " (" + std::to_string(config.trays.size()) + " trays, " +
              std::to_string(config.outputs.size()) + " outputs, " + std::to_string(o.pagesPerMinute) +
              " pages per minute)");

  {
    std::unique_lock<std::mutex> lock(mutex);
    stopped.wait(lock, [&] { return stopSignal != 0; });
  }
  log->Notice(std::string("received ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM") + ": shutting down");
  // Tell the clients, then close their connections (which also ends any call
  // back that still waits on one of them), then let the engine thread end.
  if (console) console->Stop();
  engine->Stop(std::chrono::seconds(1));
  clients->Drain(std::chrono::seconds(1));
  PrintDevice::Withdraw();
  clients->Shutdown(std::chrono::seconds(2));
  engine->Join();
  log->Notice("korvel-printd stopped");
  return 0;
}
