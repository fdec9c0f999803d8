// The console's /metrics: the Prometheus text format (version 0.0.4) of the
// engine's totals, the runtime's connections and served methods, and the
// console's own bounds. docs/guide.md lists every name.
#ifndef KORVEL_TOOLS_PRINTD_CONSOLE_METRICS_H
#define KORVEL_TOOLS_PRINTD_CONSOLE_METRICS_H

#include "printd/engine.h"
#include "printd/http_server.h"

#include <vemra/proglibs/conduit/runtime_view.h>

#include <string>

namespace printd {

struct MetricsInput {
  const Engine::State* engine = nullptr;   // null: the engine did not answer
  const vemra::proglibs::conduit::Snapshot* snapshot = nullptr;
  const HttpServer::Counters* http = nullptr;
  HttpServer::Limits limits;
  bool engineAnswers = false;
};

std::string WriteMetrics(const MetricsInput& input);

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_CONSOLE_METRICS_H
