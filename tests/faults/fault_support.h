// What the fault tests share: bounded waits, the runtime's address setting
// for the duration of a test, the echoing server registered in the test
// process, and threads whose end is awaited for a bounded time.
#ifndef KORVEL_TESTS_FAULTS_FAULT_SUPPORT_H
#define KORVEL_TESTS_FAULTS_FAULT_SUPPORT_H

#include "support/echo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hardening {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

// Clients and servers of this process reach "KORVEL" at `address` while it lives.
class AddressScope {
 public:
  explicit AddressScope(const std::string& address);
  ~AddressScope();
  AddressScope(const AddressScope&) = delete;
  AddressScope& operator=(const AddressScope&) = delete;
};

// An EchoDevice offered by this process (at the address in effect) while it lives.
class ServerScope {
 public:
  ServerScope();
  ~ServerScope();
  ServerScope(const ServerScope&) = delete;
  ServerScope& operator=(const ServerScope&) = delete;
};

// Threads that must end by themselves. A thread still running when
// JoinWithin gives up is a hung call: the process is ended with a message,
// since a thread that never returns cannot be joined.
class Workers {
 public:
  ~Workers();
  void Run(std::function<void()> body);
  bool JoinWithin(std::chrono::milliseconds timeout);

 private:
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ended_;
  int finished_ = 0;
};

long LiveClientObjects();
long LiveServerObjects();

// The program of the server and client processes.
inline const char* PeerProgram() { return KORVEL_LOAD_PEER; }

}  // namespace hardening

#endif  // KORVEL_TESTS_FAULTS_FAULT_SUPPORT_H
