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
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>

namespace {

using namespace printd;

// "ID:MEDIA:WEIGHT:SHEETS[:WIDTHxLENGTH]", e.g. "3:glossy:170:200:210x297".
std::string ParseTray(const std::string& text, Tray& tray) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ':');) parts.push_back(part);
  if (parts.size() != 4 && parts.size() != 5) return "a tray is ID:MEDIA:WEIGHT:SHEETS[:WIDTHxLENGTH]";
  int width = 210, length = 297;
  try {
    tray.id = std::stoi(parts[0]);
    tray.media.setName(parts[1]);
    tray.media.setWeight(std::stoi(parts[2]));
    tray.capacity = tray.sheets = std::stoi(parts[3]);
    if (parts.size() == 5) {
      const auto x = parts[4].find('x');
      if (x == std::string::npos) return "a tray's size is WIDTHxLENGTH in millimetres";
      width = std::stoi(parts[4].substr(0, x));
      length = std::stoi(parts[4].substr(x + 1));
    }
  } catch (const std::exception&) {
    return "tray \"" + text + "\": ID, WEIGHT, SHEETS and the size are numbers";
  }
  if (tray.capacity < 0) return "a tray holds 0 sheets or more";
  tray.media.setWidth(width);
  tray.media.setLength(length);
  return {};
}

// "NAME:CAPACITY", e.g. "stacker:2000".
std::string ParseOutput(const std::string& text, OutputBin& bin) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return "an output is NAME:CAPACITY";
  bin.name = text.substr(0, colon);
  try {
    bin.capacity = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    return "output \"" + text + "\": CAPACITY is a number";
  }
  return bin.capacity > 0 ? std::string() : "an output takes at least one sheet";
}

// "KIND@SHEETS", e.g. "output-full@12".
std::string ParseContradiction(const std::string& text, ScheduledContradiction& scheduled) {
  const auto at = text.find('@');
  const auto kind = ContradictionKindFromName(text.substr(0, at));
  if (!kind || at == std::string::npos) return "a contradiction is KIND@SHEETS, KIND one of tray-empty, output-full, waste-full";
  scheduled.kind = *kind;
  try {
    scheduled.afterSheets = std::stoi(text.substr(at + 1));
  } catch (const std::exception&) {
    return "contradiction \"" + text + "\": SHEETS is a number";
  }
  return scheduled.afterSheets > 0 ? std::string() : "a contradiction comes after at least one sheet";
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
  korvel_tools::ServiceOptions service;
};

void AddOptions(CLI::App& app, Options& o) {
  app.footer(
      "Exit status: 0 stopped by a signal; 1 could not serve at the address (the message says why, e.g.\n"
      "another server holds it); 2 usage (also an address whose folder does not exist).");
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
      ->check(CLI::Range(0, 3))
      ->capture_default_str();
  app.add_option("--ppm", o.pagesPerMinute, Fold("pages per minute the engine prints (a duplex sheet is two pages)"))
      ->check(CLI::Range(1, 60000))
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
      ->check(CLI::NonNegativeNumber)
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
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  auto* consoleOption =
      app.add_option("--console", o.consoleAddress,
                     Fold("serve a live console of the printer at http://HOST:PORT/ (PORT alone: on loopback; 0: "
                          "any free port, which the log names)"))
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

// Puts the addresses, accounts and TLS files to use. Empty when they can be
// used, else what is wrong with them (a usage error).
std::string UseOptions(const Options& o) {
  if (std::string problem = korvel_tools::UseAddress(o.address); !problem.empty()) return problem;
  if (std::string problem = korvel_tools::ApplyServiceOptions(o.service); !problem.empty()) return problem;
  if (std::string problem = korvel_tools::UseListenAddresses(o.listens); !problem.empty()) return problem;
  if (std::string problem = korvel_tools::UseTlsFiles(o.tls); !problem.empty()) return problem;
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
  Console::Options options;
  Console::ParseAddress(o.consoleAddress, options, problem);
  options.control = o.consoleControl;
  auto console = std::make_unique<Console>(options, engine, clients, log);
  if (!console->Start(problem)) return nullptr;
  const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  log->Write(Log::kErrors, "console at http://" + host + ":" + std::to_string(console->Port()) + "/" +
                               (o.consoleControl ? " (with its buttons)" : ""));
  if (!Console::IsLoopback(options.host)) {
    log->Write(Log::kErrors, "the console listens beyond loopback: whoever reaches " + host +
                                 " can watch the printer" + (o.consoleControl ? " and press its buttons" : ""));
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
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  if (const std::string problem = UseOptions(o); !problem.empty()) {
    std::cerr << "korvel-printd: " << problem << '\n';
    return 2;
  }
  const EngineConfig config = ConfigFrom(o);

  // What the signal thread tells the main thread. Declared before the watcher,
  // so that it outlives the watcher's thread.
  std::mutex mutex;
  std::condition_variable stopped;
  int stopSignal = 0;
  // Before any thread starts, so that only the watcher's thread takes these.
  SignalWatcher signals{SIGINT, SIGTERM, SIGUSR1, SIGUSR2};

  if (!o.captureFile.empty()) {
    try {
      vemra::proglibs::conduit::capture::SetCaptureFile(o.captureFile);
    } catch (const std::exception& error) {
      std::cerr << "korvel-printd: " << error.what() << '\n';
      return 1;
    }
  }

  const auto log = std::make_shared<Log>(o.verbosity, std::cout);
  const Log::Capture runtimeReports(*log);
  log->Write(Log::kErrors, RaiseDescriptorLimit());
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

  try {
    PrintDevice::Serve(device);
  } catch (const std::exception& error) {
    std::cerr << "korvel-printd: cannot serve: " << error.what() << '\n';
    return 1;
  }
  // Orders that arrived meanwhile wait in the engine's queue.
  engine->Start();
  std::unique_ptr<Console> console;
  if (!o.consoleAddress.empty()) {
    std::string problem;
    console = StartConsole(o, engine, clients, log, problem);
    if (!console) {
      std::cerr << "korvel-printd: console: " << problem << '\n';
      engine->Stop(std::chrono::seconds(1));
      PrintDevice::Withdraw();
      clients->Shutdown(std::chrono::seconds(2));
      engine->Join();
      return 1;
    }
  }
  const std::string where = korvel_tools::ServingAddresses(o.service.socketActivation);
  log->Write(Log::kErrors, "korvel-printd is serving at " + where + " (" + std::to_string(config.trays.size()) + " trays, " +
                               std::to_string(config.outputs.size()) + " outputs, " +
                               std::to_string(o.pagesPerMinute) + " pages per minute)");

  {
    std::unique_lock<std::mutex> lock(mutex);
    stopped.wait(lock, [&] { return stopSignal != 0; });
  }
  log->Write(Log::kErrors, std::string("received ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM") +
                               ": shutting down");
  // Tell the clients, then close their connections (which also ends any call
  // back that still waits on one of them), then let the engine thread end.
  if (console) console->Stop();
  engine->Stop(std::chrono::seconds(1));
  clients->Drain(std::chrono::seconds(1));
  PrintDevice::Withdraw();
  clients->Shutdown(std::chrono::seconds(2));
  engine->Join();
  log->Write(Log::kErrors, "korvel-printd stopped");
  return 0;
}
