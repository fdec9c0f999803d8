// A load run: one server process (korvel_load_peer server) and many client
// processes (korvel_load_peer client), each with several threads calling
// every interface with callbacks, for a bounded time. Used by the load test
// (which checks what the run found) and by korvel-load (which prints its
// figures).
#ifndef KORVEL_TESTS_LOAD_SUPPORT_LOAD_RUN_H
#define KORVEL_TESTS_LOAD_SUPPORT_LOAD_RUN_H

#include <array>
#include <string>
#include <vector>

namespace hardening {

struct LoadConfig {
  std::string peer;        // the korvel_load_peer program
  int clients = 32;        // processes
  int threads = 4;         // per process
  double seconds = 10;     // of calls
  double warmUp = 0.3;     // the share of `seconds` after which memory is taken as warm
};

struct LoadReport {
  // Everything that went wrong: a process that did not start, hung, failed
  // a check or exited badly; counts that differ between the clients and the
  // server; objects left alive. Empty when the run was clean.
  std::vector<std::string> problems;

  double elapsed = 0;             // seconds from the first client's start to the last one's end
  long calls = 0;                 // sum over the clients
  long callbacks = 0;             // checked callbacks received, sum over the clients
  long iterations = 0;
  std::array<long, 44> clientCalls{};   // per method id, sum over the clients
  std::array<long, 44> serverCalls{};   // per method id, as the server counted
  long serverLiveAfterClients = -1;     // server objects alive once every client ended

  long rssStartKib = -1;    // the server's, after it became ready
  long rssWarmKib = -1;     // after the warm-up share of the run
  long rssEndKib = -1;      // at the end of the calls
  long rssPeakKib = -1;     // largest sample after the warm-up
  // The server's heap in use (bytes allocated and not freed, as its malloc
  // counts them) after the warm-up and at the end of the calls.
  long heapWarmBytes = -1;
  long heapEndBytes = -1;
  // The server's resident memory (KiB) once a second during the calls.
  std::vector<long> rssEverySecondKib;
};

LoadReport RunLoad(const LoadConfig& config);

}  // namespace hardening

#endif  // KORVEL_TESTS_LOAD_SUPPORT_LOAD_RUN_H
