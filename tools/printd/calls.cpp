#include "printd/calls.h"

namespace printd {

std::string Brief(const std::string& recordText) {
  // Fields are "; "-separated, an unset one reads "name='none'" (a set
  // string field is never quoted, so this matches nothing else); within a
  // list of records each element keeps its brackets.
  std::string out;
  std::size_t start = 0;
  while (start <= recordText.size()) {
    std::size_t end = recordText.find("; ", start);
    if (end == std::string::npos) end = recordText.size();
    std::string part = recordText.substr(start, end - start);
    std::string closing;
    while (!part.empty() && part.back() == ']') {
      closing += ']';
      part.pop_back();
    }
    const bool unset = part.size() > 7 && part.compare(part.size() - 7, 7, "='none'") == 0 &&
                       part.find('=') == part.size() - 7;
    if (!unset) {
      out += (out.empty() || start == 0 ? "" : "; ") + part;
    }
    out += closing;
    if (end == recordText.size()) break;
    start = end + 2;
  }
  return out;
}

}  // namespace printd
