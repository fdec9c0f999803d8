// Bytes on the wire: the requests of the methods whose layout is easy to get
// wrong, compared byte for byte with what the marshallers of their arguments
// write.
#include "mocks.h"
#include "support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace remote_test {
namespace {

using ::testing::_;
using ::testing::Return;

void Append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

// The client reaches a printer, a set and a device on the server; the
// messages are recorded from here on.
class OnTheWire : public ::testing::Test {
 protected:
  // Connecting and passing references may send messages of their own, so the log is cleared last
  // and a test starts with an empty record.
  void SetUp() override {
    deviceProxy = pair.ConnectRoot(device);
    printerProxy = pair.ToClient<PrinterMarshaller>(std::shared_ptr<IPrinter>(printer));
    setProxy = pair.ToClient<SetMarshaller>(std::shared_ptr<ISet>(set));
    pair.ClearMessages();
  }

  // Takes proxies only: for an object that is no IProxy the cast gives null, which is dereferenced
  // at once.
  template <class I>
  static int IdOf(const std::shared_ptr<I>& proxy) {
    return std::dynamic_pointer_cast<conduit::IProxy>(proxy)->GetObjectId();
  }

  // The one request the client sent since the last clear (the server's
  // mocks drop the monitors they receive, so releases go the other way).
  Bytes OnlyRequest() {
    std::vector<Bytes> requests;
    for (const conduit::Message& message : pair.Requests()) {
      if (message.toServer) requests.push_back(message.bytes);
    }
    // A wrong count is reported without ending the test. With no request at all the result is
    // empty, so the caller's comparison fails too instead of indexing an empty vector.
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? Bytes() : requests[0];
  }

  // Declared first and so destroyed last: the proxies below are released before the pair closes
  // the connection.
  RemotePair pair;
  std::shared_ptr<Strict<MockPrintDevice>> device = std::make_shared<Strict<MockPrintDevice>>();
  std::shared_ptr<::testing::NiceMock<MockPrinter>> printer = std::make_shared<::testing::NiceMock<MockPrinter>>();
  std::shared_ptr<::testing::NiceMock<MockSet>> set = std::make_shared<::testing::NiceMock<MockSet>>();
  std::shared_ptr<IPrintDevice> deviceProxy;
  std::shared_ptr<IPrinter> printerProxy;
  std::shared_ptr<ISet> setProxy;
  std::shared_ptr<IProgressMonitor> monitor = std::make_shared<::testing::NiceMock<MockProgressMonitor>>();
};

TEST_F(OnTheWire, NotifyReconditionActionIsTheHeaderAndTheFourByteValue) {
  EXPECT_CALL(*device, notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS));
  deviceProxy->notifyReconditionAction(RECONDITIONACTIONTYPE_REMOVE_SHEETS);
  Bytes expected = Header(IdOf(deviceProxy), 6);
  // The enum value travels as the four-byte integer 3, which makes 9 + 4 = 13 bytes in all.
  AppendInt(expected, 3);
  EXPECT_EQ(OnlyRequest(), expected);
  EXPECT_EQ(expected.size(), 13u);
}

TEST_F(OnTheWire, TheTextGoesBeforeTheMonitorInPrinterOperation4AndSetOperation1) {
  printerProxy->printerOperation4("duplex off", monitor);
  const Bytes printerRequest = OnlyRequest();
  // OnlyRequest expects a single request since the last clear, so the first call has to be dropped
  // before the second is made.
  pair.ClearMessages();
  setProxy->setOperation1("duplex off", monitor);
  const Bytes setRequest = OnlyRequest();

  const struct {
    Bytes request;
    int objectId;
    int methodId;
  } cases[] = {{printerRequest, IdOf(printerProxy), 23}, {setRequest, IdOf(setProxy), 32}};
  for (const auto& sent : cases) {
    Bytes expected = Header(sent.objectId, sent.methodId);
    AppendString(expected, "duplex off");
    // Checked with ASSERT because the next line reads four bytes past the text: 9 for the header
    // and 14 for the string put the monitor's id at offset 23 of 27.
    ASSERT_EQ(sent.request.size(), expected.size() + 4);
    // The id is given out at run time, so it is taken from the message, checked to be positive and
    // added to the expected bytes. The final comparison then covers the whole request.
    const int monitorId = IdAt(sent.request, expected.size());
    EXPECT_GT(monitorId, 0);
    AppendInt(expected, monitorId);
    EXPECT_EQ(sent.request, expected);
  }
}

TEST_F(OnTheWire, PrinterCommandsSendTheBareHeader) {
  // The order matters: the index is added to 26, so the four commands must have the method ids 26
  // to 29 in this sequence.
  const std::vector<void (IPrinter::*)()> commands{&IPrinter::printerCommand1, &IPrinter::printerCommand2,
                                                   &IPrinter::printerCommand3, &IPrinter::printerCommand4};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    pair.ClearMessages();
    ((*printerProxy).*commands[i])();
    EXPECT_EQ(OnlyRequest(), Header(IdOf(printerProxy), 26 + static_cast<int>(i)));
  }
}

TEST_F(OnTheWire, OpenSheetSendsMonitorSheetAttributesMediaAttributesAndGetsTheSheetBack) {
  auto sheet = std::make_shared<Strict<MockSheet>>();
  EXPECT_CALL(*set, openSheet(_, SampleSheetAttributes(), SampleMediaAttributes())).WillOnce(Return(sheet));

  const std::shared_ptr<ISheet> opened = setProxy->openSheet(monitor, SampleSheetAttributes(), SampleMediaAttributes());

  // The request first, its reply last; between them the server released the monitor.
  const std::vector<conduit::Message> messages = pair.Messages();
  // front() and back() below need a message to refer to, and a request and its reply make two.
  ASSERT_GE(messages.size(), 2u);
  const Bytes& request = messages.front().bytes;
  const Bytes& reply = messages.back().bytes;
  ASSERT_TRUE(messages.back().isReply);
  Bytes expected = Header(IdOf(setProxy), 33);
  // Only the header is in expected so far, so this reads the id at offset 9. The attributes must
  // then follow it directly, sheet before media, for the comparison to hold.
  const int monitorId = IdAt(request, expected.size());
  AppendInt(expected, monitorId);
  Append(expected, EncodedBytes<SheetAttributesMarshaller>(SampleSheetAttributes()));
  Append(expected, EncodedBytes<MediaAttributesMarshaller>(SampleMediaAttributes()));
  EXPECT_EQ(request, expected);

  ASSERT_NE(opened, nullptr);
  // A reply has no header: these four bytes are the sheet's id, the same one the returned proxy
  // carries.
  EXPECT_EQ(reply.size(), 4u);
  EXPECT_EQ(IdAt(reply, 0), IdOf(opened));
  // A call through the returned proxy has to arrive at this very mock, which shows that the id
  // leads to the right object.
  EXPECT_CALL(*sheet, sheetCommand(true));
  opened->sheetCommand(true);
}

TEST_F(OnTheWire, PrinterOperation5WritesMonitorFlagAndPauseReasonInOrder) {
  printerProxy->printerOperation5(monitor, true, PAUSEREASON_QA_MEDIA_CHANGED);
  const Bytes request = OnlyRequest();
  Bytes expected = Header(IdOf(printerProxy), 24);
  AppendInt(expected, IdAt(request, expected.size()));
  // The flag takes one byte and the pause reason four, so the request is 9 + 4 + 1 + 4 = 18 bytes
  // long.
  expected.push_back(1);
  AppendInt(expected, 3);
  EXPECT_EQ(request, expected);
}

}  // namespace
}  // namespace remote_test
