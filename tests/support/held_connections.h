// Connections to a server held by a child process, possibly of another user:
// for tests and attacks that need many peers (users, source addresses) at
// once, each a process of its own as the server sees it.
//
// The child is forked, not started as a program, so that it needs no
// binary another user may run: before it speaks it closes every descriptor
// it inherited but its own two, takes the user and group asked for (root
// only), and then makes only system calls (the frames it sends are made by
// the parent). It opens `count` connections to a local socket or a tcp:
// address (from source addresses counted up from `firstSource`, round
// robin), sends a hello on each, reads each answer, sends `request` on each
// welcomed one when one is given and reads its reply, reports what it got
// once, and holds the welcomed connections until its parent lets it go.
// With `atOnce`, it first connects all of them, waits a moment (the server
// accepts them meanwhile), then sends every hello, then reads the answers:
// the handshakes then all run at the same time.
//
// Destroying the object lets the child go, waits for it a bounded time and
// then kills it, by its own process id.
#ifndef KORVEL_TESTS_SUPPORT_HELD_CONNECTIONS_H
#define KORVEL_TESTS_SUPPORT_HELD_CONNECTIONS_H

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct HoldPlan {
  std::string path;                 // a local socket's path; empty for tcp:
  std::string host = "127.0.0.1";   // tcp: the server's IPv4 address and port
  int port = 0;
  std::string firstSource;          // tcp: the first source address ("127.0.0.2"); empty: the kernel's choice
  int sources = 1;                  // how many source addresses, counted up from firstSource
  int count = 1;                    // connections to open
  bool atOnce = false;
  uid_t uid = static_cast<uid_t>(-1);   // -1: this process's own user and group
  gid_t gid = static_cast<gid_t>(-1);
  std::string hello;                // the frame sent on each connection
  std::string request;              // a frame sent on each welcomed one; empty: none
};

// What the child got, once.
struct HoldTally {
  int welcomed = 0;
  int refused = 0;        // a refusal frame came
  int closed = 0;         // closed, reset or silent without an answer
  int unreachable = 0;    // the connection could not be made at all
  int answered = 0;       // answers to `request` (replies or error replies)
  std::string refusal;    // the first refusal's text
  bool reported = false;  // false when the child said nothing in time
  std::string Describe() const;
};

class HeldConnections {
 public:
  // Throws std::runtime_error when the child cannot be made.
  explicit HeldConnections(const HoldPlan& plan);
  ~HeldConnections();
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  pid_t Pid() const { return pid_; }
  // The child's report, waited for up to `timeout` (not `reported` when it
  // has not come yet; a later call waits on).
  const HoldTally& Tally(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Lets the child close its connections and end.
  void Release();

 private:
  pid_t pid_ = -1;
  int results_ = -1;   // read end of what the child reports
  int stop_ = -1;      // write end the child waits on
  std::string report_;        // the child's report as it arrives
  std::size_t got_ = 0;
  HoldTally tally_;
};

// `users` users of group `gid`, uids from `firstUid` up, each holding
// `perUser` connections to the local socket at `path`, each sending `hello`.
std::vector<std::unique_ptr<HeldConnections>> HoldAsUsers(const std::string& path, uid_t firstUid, gid_t gid,
                                                          int users, int perUser, const std::string& hello);

}  // namespace test_support

#endif  // KORVEL_TESTS_SUPPORT_HELD_CONNECTIONS_H
