// Checks of option values that say what is wrong in words, for every
// program: a number that is no number is "not a number", one out of range
// says the range, and a word that is not one of a list names the list.
// CLI11 puts the option's name in front ("--ppm: ...").
#ifndef KORVEL_TOOLS_COMMON_OPTIONS_H
#define KORVEL_TOOLS_COMMON_OPTIONS_H

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvel_tools {

// `text` as a whole decimal number (an optional sign, digits, nothing
// else); false when it is none or does not fit.
inline bool ParseWhole(const std::string& text, long long& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

// A whole number from `low` to `high`.
inline CLI::Validator Whole(long long low, long long high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        long long value = 0;
        if (!ParseWhole(text, value)) return "\"" + text + "\" is not a number";
        if (value < low || value > high) {
          return "\"" + text + "\" is not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
        }
        return {};
      },
      "");
}

// A number of seconds from `low` to `high` ("0.5", "60").
inline CLI::Validator Seconds(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = text.empty() || std::isspace(static_cast<unsigned char>(text[0]))
                                 ? 0
                                 : std::strtod(text.c_str(), &end);
        if (end == nullptr || end == text.c_str() || *end != '\0' || errno != 0) {
          return "\"" + text + "\" is not a number";
        }
        if (!(value >= low && value <= high)) {
          std::ostringstream range;
          range << "\"" << text << "\" is not a number of seconds from " << low << " to " << high;
          return range.str();
        }
        return {};
      },
      "");
}

// One of `names` (any case), turned into its value; anything else is
// refused with the list of names in the order given.
template <class E>
CLI::Validator Choice(std::vector<std::pair<std::string, E>> names) {
  return CLI::Validator(
      [names](std::string& text) -> std::string {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& [name, value] : names) {
          if (name == lower) {
            text = std::to_string(static_cast<long long>(value));
            return {};
          }
        }
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) {
          list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i].first;
        }
        return "\"" + text + "\" is not one of " + list;
      },
      "");
}

}  // namespace korvel_tools

#endif  // KORVEL_TOOLS_COMMON_OPTIONS_H
