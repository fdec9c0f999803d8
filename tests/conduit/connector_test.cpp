// The connector's registry and its in-process path.
#include "fakes.h"

#include <vemra/proglibs/conduit/connector.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace vemra::proglibs::conduit;
using namespace conduit_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A module's position here is its id on the connection, so pixelforms is 3; server and client pass
// the same list.
const std::vector<std::string> kModules = {"korvel", "jobtune", "gearhand", "pixelforms"};

// Exposes the protected operations and records every hook in order.
class RecordingConnector : public Connector {
 public:
  using Connector::ConnectImpl;
  using Connector::RegisterServerImpl;
  using Connector::SetProtocolChecksum;
  using Connector::UnregisterServerImpl;

  // Registers the component with the address of root as its root object. With onCallingThread true
  // the call blocks until the server is unregistered, so it needs a thread of its own. The factory
  // captures this as a raw pointer and so must not run once the connector is gone.
  void Register(bool onCallingThread = false) {
    SetProtocolChecksum("BD2C419DADE8D826E1A347CE67FAEF20");
    RegisterServerImpl("KORVEL", onCallingThread, "PrintDevice", &root,
                       [this](void* object, int id, std::shared_ptr<ConnectionHandler> c) {
                         Record("factory");
                         EXPECT_EQ(object, &root);
                         return FakeStubFactory()(object, id, std::move(c));
                       },
                       kModules);
  }

  void LogCall(std::shared_ptr<ConnectionHandler> connection, int objectId) override {
    Record("log " + std::to_string(objectId), connection);
  }
  void Receive(std::shared_ptr<ConnectionHandler> connection) override { Record("receive", connection); }
  void Disconnected(std::shared_ptr<ConnectionHandler> connection) override { Record("disconnected", connection); }
  void ClientConnected() override { Record("connected"); }
  void Disconnected() override { Record("listener disconnected"); }

  // Returns a copy made under the lock, so a test can compare it while hooks go on appending.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Server end of the first connection that a hook reported; later ones do not replace it. It is
  // an owning pointer, so it keeps that end alive until it is reset.
  std::shared_ptr<ConnectionHandler> serverEnd;
  int root = 0;

 private:
  void Record(const std::string& event, const std::shared_ptr<ConnectionHandler>& connection = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    if (connection && !serverEnd) serverEnd = connection;
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class InProcessConnector : public ::testing::Test {
 protected:
  // Also runs for a server that a test has already unregistered or never registered, so
  // unregistering must be harmless then.
  void TearDown() override {
    server->UnregisterServerImpl();
    server->serverEnd.reset();
  }

  std::shared_ptr<ConnectionHandler> Connect(const std::string& address = "") {
    return client->ConnectImpl("KORVEL", address, kModules);
  }

  std::shared_ptr<RecordingConnector> server = std::make_shared<RecordingConnector>();
  std::shared_ptr<RecordingConnector> client = std::make_shared<RecordingConnector>();
};

TEST_F(InProcessConnector, ConnectsToTheRegisteredServerAndServesItsRoot) {
  server->Register();
  const auto connection = Connect();
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->IsServer());
  EXPECT_EQ(connection->GetModuleId("pixelforms"), 3);
  ASSERT_NE(connection->Send(MakeRequest(*connection, 0), true), nullptr);
  connection->Send(MakeRequest(*connection, 0), true);
  // Connecting gives receive, then connected. The first root request is logged before the factory
  // makes the stub; the second is only logged, since the stub is reused.
  EXPECT_THAT(server->Events(), ElementsAre("receive", "connected", "log 0", "factory", "log 0"));
  ASSERT_TRUE(server->serverEnd);
  EXPECT_TRUE(server->serverEnd->IsServer());
  EXPECT_TRUE(client->Events().empty()) << "the client's connector is not the server's";
}

TEST_F(InProcessConnector, RunsTheDisconnectHooksWhenTheConnectionIsLost) {
  server->Register();
  auto connection = Connect();
  connection->Close();
  // The hook for the connection must come before the one for the listener.
  EXPECT_THAT(server->Events(), ElementsAre("receive", "connected", "disconnected", "listener disconnected"));
  auto dropped = Connect();
  dropped.reset();   // a client that lets go without closing is lost too
  // Each connection leaves four events, so two leave 8. serverEnd still holds the first
  // connection, not this one, so it cannot keep the dropped one alive.
  EXPECT_EQ(server->Events().size(), 8u);
}

TEST_F(InProcessConnector, ClosesItsConnectionsWhenUnregistered) {
  server->Register();
  const auto connection = Connect();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // An object whose call blocks until the test lets it go, as a slow server would.
  int object = 0;
  // Made directly on the server's end; the client needs only the object id to call it, no proxy.
  const auto stub = server->serverEnd->GetOrCreateStub(
      &object, "Slow", FakeStubFactory(nullptr, [&](ByteStream&, const std::shared_ptr<ConnectionHandler>& c) {
        entered.set_value();
        // Bounded, because a failed assertion below returns before release is set, and the
        // destructor of call then waits for this handler to end.
        released.wait_for(10s);
        return c->Allocate(0);
      }));
  auto call = std::async(std::launch::async, [&] {
    return connection->Send(MakeRequest(*connection, stub->GetObjectId()), true);
  });
  // Unregistering has to happen while the handler is running, so wait until it has been entered.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  server->UnregisterServerImpl();
  EXPECT_FALSE(connection->IsConnected());
  release.set_value();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  // The handler still returns an allocated reply once released; the caller must get null all the
  // same.
  EXPECT_EQ(call.get(), nullptr) << "the waiting caller got a reply from a withdrawn server";
  EXPECT_THROW(Connect(), ConnectError);
}

TEST_F(InProcessConnector, RefusesASecondRegistrationOfTheSameComponent) {
  server->Register();
  const auto other = std::make_shared<RecordingConnector>();
  try {
    other->Register();
    FAIL() << "registered twice";
  } catch (const ConnectError& error) {
    EXPECT_THAT(error.what(), HasSubstr("KORVEL"));
    EXPECT_THAT(error.what(), HasSubstr("already registered"));
  }
  EXPECT_NO_THROW(Connect()) << "the first registration was disturbed";
}

TEST_F(InProcessConnector, RegistersAgainAfterUnregistering) {
  server->Register();
  server->UnregisterServerImpl();
  // Would throw, as in the test above, if the component's entry had outlived the unregistering.
  server->Register();
  EXPECT_TRUE(Connect()->IsConnected());
}

TEST_F(InProcessConnector, NamesComponentAndAddressWhenNoServerAnswers) {
  // The test programs name a private address of their own in the environment;
  // an empty address text means that one.
  const char* configured = std::getenv("CONDUIT_ADDRESS_KORVEL");
  // Stops the test when the variable is unset, since adding a null pointer to a std::string below
  // is undefined.
  ASSERT_NE(configured, nullptr);
  const struct {
    std::string address;
    std::string message;
  } cases[] = {{"", std::string("no server for component KORVEL at ") + configured},
               {"unix:/run/other", "no server for component KORVEL at unix:/run/other"}};
  for (const auto& c : cases) {
    try {
      Connect(c.address);
      ADD_FAILURE() << "connected to nothing";
    } catch (const ConnectError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  server->Register();
  EXPECT_THROW(Connect("unix:/run/other"), ConnectError) << "another address is not the in-process server";
}

TEST_F(InProcessConnector, ServesOnTheCallingThreadUntilUnregistered) {
  auto serving = std::async(std::launch::async, [this] { server->Register(true); });
  // Wait (bounded) for the registration to appear.
  std::shared_ptr<ConnectionHandler> connection;
  // At most 1000 tries with 5 ms between them, about five seconds; a ConnectError just means that
  // the server cannot be reached yet.
  for (int attempt = 0; attempt < 1000 && !connection; ++attempt) {
    try {
      connection = Connect();
    } catch (const ConnectError&) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // Not an ASSERT: returning here would skip the unregistering below and leave the future's
  // destructor waiting for a server that still runs.
  EXPECT_TRUE(connection);
  EXPECT_EQ(serving.wait_for(50ms), std::future_status::timeout) << "returned while registered";
  // Unregister until the serving thread returns, so that the future's
  // destructor can never wait for ever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    server->UnregisterServerImpl();
    if (serving.wait_for(10ms) == std::future_status::ready) break;
  }
  EXPECT_EQ(serving.wait_for(0s), std::future_status::ready);
  // A Connect that came between the listening socket's binding and the
  // server's publication went over the socket; such a client learns of the
  // close from its reader, a moment later.
  for (int attempt = 0; attempt < 200 && connection && connection->IsConnected(); ++attempt) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(connection && connection->IsConnected());
}

TEST_F(InProcessConnector, CallsNoHookOfAConnectorThatIsGone) {
  server->Register();
  const auto connection = Connect();
  std::weak_ptr<RecordingConnector> watch = server;
  server->serverEnd.reset();
  server = std::make_shared<RecordingConnector>();   // the old one unregisters as it dies
  // Neither the registration nor the open connection may own the connector: the assignment above
  // dropped the fixture's reference, which has to be the last.
  EXPECT_TRUE(watch.expired());
  // The client's end is still held here, so the close must have come from the dying server.
  EXPECT_FALSE(connection->IsConnected());
  EXPECT_THROW(Connect(), ConnectError);
}

}  // namespace
