// --help that fits a terminal: option texts folded into lines of a set
// width (CLI11 indents the lines after the first under the first), and
// choices named by a short word instead of CLI11's list of every mapping.
#ifndef KORVEL_TOOLS_COMMON_HELP_H
#define KORVEL_TOOLS_COMMON_HELP_H

#include <string>

namespace korvel_tools {

// Help lines: 30 columns for the option, 50 for its text.
inline constexpr std::size_t kHelpOptionColumn = 30;
inline constexpr std::size_t kHelpTextWidth = 50;

// `text` with line breaks at blanks so that no line is longer than `width`
// (a word longer than that stands on a line of its own).
inline std::string Fold(const std::string& text, std::size_t width = kHelpTextWidth) {
  std::string out, line, word;
  const auto flushWord = [&] {
    if (word.empty()) return;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    word.clear();
  };
  for (const char c : text) {
    if (c == ' ' || c == '\n') {
      flushWord();
      if (c == '\n') {
        out += line + "\n";
        line.clear();
      }
    } else {
      word += c;
    }
  }
  flushWord();
  return out + line;
}

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_HELP_H
