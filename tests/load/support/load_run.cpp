#include "support/load_run.h"

#include "support/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

namespace hardening {

namespace {

using test_support::Child;
using test_support::ResidentKib;
using test_support::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// "count ID N" lines into `counts`; the value of "key N" lines through `find`.
void AddCounts(const std::vector<std::string>& lines, std::size_t from, std::array<long, 44>& counts) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    int id = 0;
    long n = 0;
    // "count 7 120" adds 120 to counts[7]. It adds rather than assigns, so one array can sum
    // several clients; ids outside 0 to 43 are skipped.
    if (std::sscanf(lines[i].c_str(), "count %d %ld", &id, &n) == 2 && id >= 0 && id < 44) counts[static_cast<std::size_t>(id)] += n;
  }
}

// The first matching line from `from` on wins. The space after the key is part of the match, so
// "calls" does not pick up a "callbacks 9" line. -1 means no such line.
long Value(const std::vector<std::string>& lines, std::size_t from, const std::string& key) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].compare(0, key.size() + 1, key + " ") == 0) return std::strtol(lines[i].c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// "live 2 0 1" gives 3. -1, for no such line, differs from 0, so a missing figure does not pass
// for "all released".
long LiveSum(const std::vector<std::string>& lines, std::size_t from) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    long x = 0, y = 0, z = 0;
    if (std::sscanf(lines[i].c_str(), "live %ld %ld %ld", &x, &y, &z) == 3) return x + y + z;
  }
  return -1;
}

void CopyProblems(const std::vector<std::string>& lines, std::size_t from, const std::string& who,
                  std::vector<std::string>& problems) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    // Both prefixes are 8 characters long, so substr(8) leaves the bare text: "problem x" of
    // client 3 becomes "client 3: x".
    if (lines[i].compare(0, 8, "problem ") == 0) problems.push_back(who + ": " + lines[i].substr(8));
    if (lines[i].compare(0, 8, "lost-at ") == 0) problems.push_back(who + ": connection lost: " + lines[i].substr(8));
  }
}

// Asks the server for a status block and returns the value of `key` in it.
long AskServer(Child& server, const std::string& key) {
  const std::size_t mark = server.Lines().size();
  server.WriteInput("status\n");
  if (server.WaitForLine("end-status", milliseconds(10000)).empty()) return -1;
  return Value(server.Lines(), mark, key);
}

}  // namespace

LoadReport RunLoad(const LoadConfig& config) {
  LoadReport report;
  const TempDir dir;
  const std::vector<std::string> environment{"CONDUIT_ADDRESS_KORVEL=" + dir.Address()};

  Child server(config.peer, {"server"}, environment);
  if (server.WaitForLine("ready", milliseconds(20000)).empty()) {
    report.problems.push_back("the server did not become ready");
    return report;
  }
  report.rssStartKib = ResidentKib(server.Pid());

  const auto start = Clock::now();
  std::vector<std::unique_ptr<Child>> clients;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", config.seconds);
  for (int id = 0; id < config.clients; ++id) {
    clients.push_back(std::make_unique<Child>(
        config.peer, std::vector<std::string>{"client", std::to_string(id), std::to_string(config.threads), seconds},
        environment));
  }

  // The server's memory while the clients call.
  const auto warm = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.seconds * config.warmUp));
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(config.seconds));
  auto nextSecond = start + std::chrono::seconds(1);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(200));
    const long rss = ResidentKib(server.Pid());
    if (Clock::now() >= nextSecond) {
      report.rssEverySecondKib.push_back(rss);
      nextSecond += std::chrono::seconds(1);
    }
    if (Clock::now() >= warm) {
      if (report.rssWarmKib < 0) {
        report.rssWarmKib = rss;
        report.heapWarmBytes = AskServer(server, "heap");
      }
      report.rssPeakKib = std::max(report.rssPeakKib, rss);
    }
    if (Clock::now() < end) report.rssEndKib = rss;
  }
  report.heapEndBytes = AskServer(server, "heap");

  // Every client ends by itself shortly after `seconds`; one that does not
  // is stuck in a call.
  const auto deadline = end + milliseconds(60000);
  for (int id = 0; id < config.clients; ++id) {
    Child& client = *clients[static_cast<std::size_t>(id)];
    const auto left = std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
    const test_support::Finished status = client.Wait(left);
    const std::string who = "client " + std::to_string(id);
    if (status.timedOut) {
      report.problems.push_back(who + " did not end: a call is stuck");
    } else if (status.exitCode != 0) {
      report.problems.push_back(who + " exited with " + status.Describe());
    }
    const auto lines = client.Lines();
    AddCounts(lines, 0, report.clientCalls);
    report.calls += std::max(0L, Value(lines, 0, "calls"));
    report.callbacks += std::max(0L, Value(lines, 0, "callbacks"));
    report.iterations += std::max(0L, Value(lines, 0, "iterations"));
    CopyProblems(lines, 0, who, report.problems);
  }
  report.elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  // Every client is gone, so the server must have released every object
  // made for them; its counts must match theirs.
  std::size_t mark = 0;
  const auto settle = Clock::now() + milliseconds(10000);
  for (;;) {
    mark = server.Lines().size();
    server.WriteInput("status\n");
    if (server.WaitForLine("end-status", milliseconds(10000)).empty()) {
      report.problems.push_back("the server did not answer");
      return report;
    }
    report.serverLiveAfterClients = LiveSum(server.Lines(), mark);
    if (report.serverLiveAfterClients == 0 || Clock::now() >= settle) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto serverLines = server.Lines();
  AddCounts(serverLines, mark, report.serverCalls);
  CopyProblems(serverLines, mark, "server", report.problems);
  if (report.serverLiveAfterClients != 0) {
    report.problems.push_back(std::to_string(report.serverLiveAfterClients) +
                              " server objects still alive after every client ended");
  }
  for (std::size_t id = 0; id < report.clientCalls.size(); ++id) {
    if (report.clientCalls[id] != report.serverCalls[id]) {
      report.problems.push_back("method " + std::to_string(id) + ": clients made " + std::to_string(report.clientCalls[id]) +
                                " calls, the server served " + std::to_string(report.serverCalls[id]));
    }
  }

  server.CloseInput();
  const test_support::Finished status = server.Wait(milliseconds(20000));
  if (status.exitCode != 0) report.problems.push_back("the server exited with " + status.Describe());
  return report;
}

}  // namespace hardening
