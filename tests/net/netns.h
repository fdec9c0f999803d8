// Two hosts in one machine for tests across a network: a pair of network
// namespaces of the test's own, joined by a veth pair whose addresses exist
// only inside them, with the link between them cut and restored on demand
// (nftables drop rules inside both namespaces).
//
// Namespaces are named "korvel-net-<pid>-a" and "-b" after the test process;
// making a pair first removes pairs of processes that no longer run (left
// by a run that crashed), and the destructor removes its own, also when the
// test failed. Every command runs with a time limit. Needs root, the `ip`
// (iproute2) and `nft` (nftables) commands, and a kernel with network
// namespaces: Unavailable() says what is missing, for GTEST_SKIP.
//
// Not thread-safe: one test thread uses a pair.
#ifndef KORVEL_TESTS_NET_NETNS_H
#define KORVEL_TESTS_NET_NETNS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace net_test {

struct CommandResult {
  int status = -1;       // the exit status, or -1 when it did not finish in time or could not start
  std::string output;    // standard output and standard error together
};

// Runs `argv` (argv[0] looked up in PATH) and waits at most `timeout`; a
// command still running then is killed.
CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

class NetnsPair {
 public:
  enum Side { kA, kB };

  // Why pairs cannot be made on this machine, or empty.
  static std::string Unavailable();

  // Makes both namespaces with loopback up, and the veth pair between them
  // (AddressOf(kA)/30 and AddressOf(kB)/30). std::runtime_error, with the
  // failing command's output, when that fails; nothing is left behind.
  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& Name(Side side) const { return side == kA ? nameA_ : nameB_; }
  // The IPv4 address of a side's end of the link ("10.200.7.1").
  const std::string& AddressOf(Side side) const { return side == kA ? addressA_ : addressB_; }

  // Runs a command inside a namespace (`ip netns exec NAME ...`).
  CommandResult Run(Side side, const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Runs `work` on a thread that has entered the namespace: sockets it makes
  // belong to that namespace, and stay there when the thread ends.
  void Within(Side side, const std::function<void()>& work) const;

  // Drops every packet on the link, in both namespaces (idempotent).
  void Cut();
  // Lets them through again (idempotent).
  void Restore();

 private:
  void Remove() noexcept;

  std::string nameA_, nameB_, linkA_, linkB_, addressA_, addressB_;
  bool cut_ = false;
};

}  // namespace net_test

#endif  // KORVEL_TESTS_NET_NETNS_H
