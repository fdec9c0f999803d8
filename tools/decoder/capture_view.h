// Showing a capture file: every message decoded, each reply beside the
// request it answers (paired by connection, calling end and call id).
#ifndef KORVEL_TOOLS_DECODER_CAPTURE_VIEW_H
#define KORVEL_TOOLS_DECODER_CAPTURE_VIEW_H

#include <cstddef>
#include <ostream>
#include <string>

namespace decoder {

struct ViewOptions {
  bool hex = false;   // also show each message's bytes
};

struct ViewSummary {
  std::size_t messages = 0;
  std::size_t undecoded = 0;   // messages shown only in part
  std::string damage;          // why the file could not be read to its end; empty if it could
};

// Writes every record of the capture at `path` to `out`. A damaged file is
// shown up to the damage, which the summary names.
ViewSummary ShowCapture(const std::string& path, std::ostream& out, const ViewOptions& options);

}  // namespace decoder

#endif  // KORVEL_TOOLS_DECODER_CAPTURE_VIEW_H
