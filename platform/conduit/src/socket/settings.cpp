// The process-wide settings of the socket transport (settings.h).
#include <vemra/proglibs/conduit/settings.h>

#include "socket/address.h"
#include "socket/budget.h"
#include "socket/report.h"
#include "socket/tls_settings.h"

#include <vemra/proglibs/conduit/errors.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace vemra::proglibs::conduit {
namespace {

constexpr std::size_t kSmallestFrameLimit = 4096;
constexpr std::size_t kLargestFrameLimit = 0xFFFFFFFFu;   // the frame header's length field
constexpr std::chrono::microseconds kLongestSpin{10000};

struct Store {
  std::mutex mutex;
  std::map<std::string, std::string> addresses;
  std::map<std::string, std::vector<std::string>> listenAddresses;
  SocketSettings settings;
  TlsSettings tls;
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

namespace detail {

std::string ConfiguredAddress(const std::string& component) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  const auto found = store.addresses.find(component);
  return found != store.addresses.end() ? found->second : std::string();
}

std::vector<std::string> ConfiguredListenAddresses(const std::string& component) {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  const auto found = store.listenAddresses.find(component);
  return found != store.listenAddresses.end() ? found->second : std::vector<std::string>();
}

}  // namespace detail

void SetListenAddresses(const std::string& component, const std::vector<std::string>& addresses) {
  detail::CheckListenAddresses(component, addresses);
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (addresses.empty()) {
    store.listenAddresses.erase(component);
  } else {
    store.listenAddresses[component] = addresses;
  }
}

void SetAddress(const std::string& component, const std::string& address) {
  if (!address.empty()) detail::ParseAddress(component, address);   // refuses a malformed one
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  if (address.empty()) {
    store.addresses.erase(component);
  } else {
    store.addresses[component] = address;
  }
}

std::string ResolveAddress(const std::string& component, const std::string& address) {
  return detail::ResolveSocketAddress(component, address).text;
}

SocketSettings GetSocketSettings() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.settings;
}

void SetSocketSettings(const SocketSettings& settings) {
  SocketSettings checked = settings;
  checked.frameLimit = std::clamp(checked.frameLimit, kSmallestFrameLimit, kLargestFrameLimit);
  checked.servingThreads = std::max(checked.servingThreads, 1u);
  checked.handshakeTimeout = std::max(checked.handshakeTimeout, std::chrono::milliseconds(1));
  checked.idleThreadTimeout = std::max(checked.idleThreadTimeout, std::chrono::milliseconds(1));
  checked.spinTime = std::clamp(checked.spinTime, std::chrono::microseconds(0), kLongestSpin);
  checked.callDeadline = std::max(checked.callDeadline, std::chrono::milliseconds(0));
  checked.frameTimeout = std::max(checked.frameTimeout, std::chrono::milliseconds(1));
  checked.writeTimeout = std::max(checked.writeTimeout, std::chrono::milliseconds(1));
  if (checked.liveness.count() != 0) checked.liveness = std::max(checked.liveness, std::chrono::milliseconds(50));
  checked.replyBacklog = std::max<std::size_t>(checked.replyBacklog, 64 * 1024);
  checked.processServingThreads = std::max(checked.processServingThreads, 1u);
  checked.processRequestBytes = std::max<std::size_t>(checked.processRequestBytes, checked.frameLimit);
  checked.connectionsPerPeer = std::max(checked.connectionsPerPeer, 1u);
  checked.plainNetworkConnections = std::max(checked.plainNetworkConnections, 1u);
  checked.handshakes = std::max(checked.handshakes, 1u);
  checked.reportBurst = std::max(checked.reportBurst, 1u);
  checked.reportInterval = std::max(checked.reportInterval, std::chrono::milliseconds(1));
  detail::SetProcessBudget(checked.processServingThreads, checked.processRequestBytes);
  detail::SetReportLimits(checked.reportBurst, checked.reportInterval);
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.settings = std::move(checked);
}

TlsSettings GetTlsSettings() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.tls;
}

void SetTlsSettings(const TlsSettings& settings) {
  for (const std::string& fingerprint : settings.allowedFingerprints) {
    std::string normal;
    if (!detail::NormalizeFingerprint(fingerprint, normal)) {
      throw ConnectError("\"" + fingerprint +
                         "\" is not a SHA-256 certificate fingerprint (64 hexadecimal digits, colons between pairs "
                         "allowed)");
    }
  }
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.tls = settings;
}

}  // namespace vemra::proglibs::conduit
