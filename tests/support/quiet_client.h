// A print device client that ignores every event, for tests that must hand
// the server a client object and have no use for what it is told. The
// targets that include this link korvel::korvel themselves.
#ifndef KORVEL_TESTS_SUPPORT_QUIET_CLIENT_H
#define KORVEL_TESTS_SUPPORT_QUIET_CLIENT_H

#include <vemra/iface/korvel/korvel.h>

namespace test_support {

class QuietDeviceClient : public vemra::iface::Korvel::IPrintDeviceClient {
 public:
  void notifyEvent1() override {}
  void notifyEvent2() override {}
  void notifyEvent3() override {}
  void notifyEvent4() override {}
  void notifyEvent5() override {}
  void notifyEvent6() override {}
  void notifyEvent7() override {}
};

}  // namespace test_support

#endif  // KORVEL_TESTS_SUPPORT_QUIET_CLIENT_H
