// korvel-load: a load run with its figures.
//
//   korvel-load [--clients N] [--threads N] [--seconds S]
//
// Starts one server process and N client processes (defaults: 32 clients of
// 4 threads for 15 s) that call every interface with callbacks, then prints
// calls and callbacks per second and the server's resident memory when
// ready, after the warm-up (the first 30 % of the run), at its peak and at
// the end. Exits 1 when the run found a problem (see load_run.h) or the
// server's memory grew after the warm-up by more than a quarter (and by
// more than 16 MiB).
#include "support/load_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifndef KORVEL_LOAD_PEER
#error "KORVEL_LOAD_PEER names the peer program"
#endif

int main(int argc, char** argv) {
  hardening::LoadConfig config;
  config.peer = KORVEL_LOAD_PEER;
  config.seconds = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) {
      config.clients = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      config.threads = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--seconds") == 0) {
      config.seconds = std::atof(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [--clients N] [--threads N] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  if (config.clients < 1 || config.threads < 1 || config.seconds <= 0) {
    std::fprintf(stderr, "%s: clients, threads and seconds must be positive\n", argv[0]);
    return 2;
  }

  const hardening::LoadReport report = hardening::RunLoad(config);
  std::printf("load: %d client processes x %d threads, %.1f s of calls (%.1f s until the last ended)\n",
              config.clients, config.threads, config.seconds, report.elapsed);
  std::printf("load: %ld calls (%.0f per second), %ld callbacks (%.0f per second), %ld iterations\n", report.calls,
              report.calls / config.seconds, report.callbacks, report.callbacks / config.seconds, report.iterations);
  std::printf("load: server RSS %ld KiB ready, %ld KiB after warm-up, %ld KiB peak, %ld KiB at the end\n",
              report.rssStartKib, report.rssWarmKib, report.rssPeakKib, report.rssEndKib);
  std::printf("load: server heap in use %ld KiB after warm-up, %ld KiB at the end\n", report.heapWarmBytes / 1024,
              report.heapEndBytes / 1024);
  std::printf("load: server RSS every second (KiB):");
  for (const long rss : report.rssEverySecondKib) std::printf(" %ld", rss);
  std::printf("\n");
  std::printf("load: server objects alive after the clients left: %ld\n", report.serverLiveAfterClients);

  bool ok = report.problems.empty();
  for (const std::string& problem : report.problems) std::printf("load: problem: %s\n", problem.c_str());
  const long growth = report.rssEndKib - report.rssWarmKib;
  if (report.rssWarmKib > 0 && growth > report.rssWarmKib / 4 && growth > 16 * 1024) {
    std::printf("load: problem: the server's memory grew by %ld KiB after the warm-up\n", growth);
    ok = false;
  }
  std::printf("load: %s\n", ok ? "clean" : "FAILED");
  return ok ? 0 : 1;
}
