#include "common/address.h"

#include <vemra/proglibs/conduit/errors.h>
#include <vemra/proglibs/conduit/settings.h>

namespace korvel_tools {

namespace {
// The component name under which the interface's server registers.
const char kComponent[] = "KORVEL";
}  // namespace

std::string UseAddress(const std::string& address) {
  try {
    if (address.empty()) {
      // The environment's address is checked as --address would be, so that
      // a bad one is a usage error whichever way it came.
      vemra::proglibs::conduit::ResolveAddress(kComponent);
    } else {
      vemra::proglibs::conduit::SetAddress(kComponent, address);
    }
  } catch (const std::exception& error) {
    return error.what();
  }
  return {};
}

std::string CurrentAddress() {
  try {
    return vemra::proglibs::conduit::ResolveAddress(kComponent);
  } catch (const std::exception& error) {
    return std::string("(no usable address: ") + error.what() + ")";
  }
}

}  // namespace korvel_tools
