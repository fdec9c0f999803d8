#include "printd/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace printd {
namespace {

std::string Figure(rlim_t limit) { return limit == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit); }

}  // namespace

std::string RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::string("open files: cannot read the limit: ") + std::strerror(errno);
  }
  const rlim_t soft = limit.rlim_cur;
  if (soft == limit.rlim_max) return "open files: soft limit already at the hard limit of " + Figure(soft);
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "open files: the soft limit stays at " + Figure(soft) + " (hard limit " + Figure(limit.rlim_max) +
           "): " + std::strerror(errno);
  }
  return "open files: soft limit raised from " + Figure(soft) + " to the hard limit of " + Figure(limit.rlim_max);
}

}  // namespace printd
