// A captured session as a timeline: the Chrome trace-event format, which
// Perfetto and chrome://tracing load.
//
// One process per connection ("connection 3"), tracks per side in it
// ("client", "server"): each call is a complete event ("X") from its request
// to its reply, named "Printer.openSet" and carrying its arguments and its
// reply in their text forms. The spans of one track always nest, as trace
// viewers expect: a call that the other side makes while a call of this
// side waits on the same connection (a callback during a call) is drawn
// inside the waiting call, on its track, when it ends within it; one that
// outlasts it, or runs beside another such call, goes on a track of its own
// ("server 2"), as do calls of one side that overlap without nesting (calls
// from several threads). The capture holds no call chains, so the innermost
// waiting call that began before it is taken as a callback's parent.
// Releases and runtime contradictions are also instant events ("i"), with
// their arguments; a call whose reply the capture does not hold ends at the
// capture's last record and says so. Times are microseconds from the first
// record.
#ifndef KORVEL_TOOLS_DECODER_TIMELINE_H
#define KORVEL_TOOLS_DECODER_TIMELINE_H

#include <cstddef>
#include <ostream>
#include <string>

namespace decoder {

struct TimelineSummary {
  std::size_t calls = 0, instants = 0;
  std::string damage;   // why the capture could not be read to its end; empty if it could
};

// Writes the timeline of the capture at `path` to `out` as one JSON document.
TimelineSummary WriteTimeline(const std::string& path, std::ostream& out);

}  // namespace decoder

#endif  // KORVEL_TOOLS_DECODER_TIMELINE_H
