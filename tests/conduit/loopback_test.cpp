// The in-process pair: requests, replies, errors, loss and the observer.
#include "fakes.h"

#include <vemra/proglibs/conduit/loopback.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace vemra::proglibs::conduit;
using namespace conduit_test;
using ::testing::HasSubstr;

// The order is the numbering: "korvel" is module 0 and "pixelforms" is module 3.
const std::vector<std::string> kModules = {"korvel", "jobtune", "gearhand", "pixelforms"};

// A reply holding twice the request's payload.
std::shared_ptr<ByteStream> Doubler(ByteStream& request, const std::shared_ptr<ConnectionHandler>& connection) {
  // The object id and the module byte have been consumed before a handler runs, so of a 9-byte
  // request the 4 payload bytes remain here.
  const int value = IntMarshaller::Decode(request);
  // The size must equal what is written below: a reply that is not filled exactly reaches the
  // client as an error.
  auto reply = connection->Allocate(4);
  IntMarshaller::Encode(*reply, 2 * value);
  return reply;
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The observer takes the lock because several threads may send through one pair at once.
    pair = MakeLoopbackPair(kModules, [this](const Message& message) {
      std::lock_guard<std::mutex> lock(mutex);
      messages.push_back(message);
    });
  }

  // A stub on the server end; the client reaches it by the returned id.
  std::shared_ptr<FakeStub> ServerObject(FakeStub::Handler handler = Doubler) {
    // A new int for every call gives a new address, so the table makes a new stub instead of
    // raising the count of an earlier one. The unique_ptr keeps that address valid when the vector
    // grows.
    objects.push_back(std::make_unique<int>(0));
    auto stub = pair.server->GetOrCreateStub(objects.back().get(), "Test", FakeStubFactory(nullptr, handler));
    return std::static_pointer_cast<FakeStub>(stub);
  }

  // An empty reply means that the connection was lost, and it is turned into an exception so that
  // it can't be decoded. A RemoteError from Send passes through unchanged.
  int Call(int objectId, int payload) {
    auto reply = pair.client->Send(MakeRequest(*pair.client, objectId, 0, payload), true);
    if (!reply) throw std::runtime_error("connection lost");
    return IntMarshaller::Decode(*reply);
  }

  // Returns a copy made under the lock, so a test can index it without holding the mutex.
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> lock(mutex);
    return messages;
  }

  LoopbackPair pair;
  std::vector<std::unique_ptr<int>> objects;
  std::mutex mutex;
  std::vector<Message> messages;
};

TEST_F(Loopback, DeliversARequestAndReturnsTheStubsReply) {
  const auto stub = ServerObject();
  EXPECT_EQ(Call(stub->GetObjectId(), 21), 42);
  EXPECT_TRUE(pair.server->IsServer());
  EXPECT_FALSE(pair.client->IsServer());
}

TEST_F(Loopback, RefusesARequestWhoseSizeDiffersFromItsAllocation) {
  const auto stub = ServerObject();
  // Twelve bytes are announced and one int of 4 is written. The check runs at the sending end, so
  // the error is a local StreamError and neither the stub nor the observer sees anything.
  auto request = pair.client->Allocate(12);
  IntMarshaller::Encode(*request, stub->GetObjectId());
  try {
    pair.client->Send(request, true);
    FAIL() << "a short request was sent";
  } catch (const StreamError& error) {
    EXPECT_STREQ(error.what(), "request holds 4 of its 12 allocated bytes");
  }
  EXPECT_EQ(stub->receives, 0);
  EXPECT_TRUE(Messages().empty());
}

struct FailureCase {
  const char* name;
  // Gets the id of the row's failing stub, which a row may ignore to address something else.
  std::function<std::shared_ptr<ByteStream>(ConnectionHandler& client, int objectId)> request;
  FakeStub::Handler handler;
  // With -1 the stub lets the row's request through to its handler; 0 makes it refuse the module 3
  // that the row sends.
  int acceptedModule;
  // A fragment of the error text, since the full message may hold more, such as an id.
  const char* reason;
};

TEST_F(Loopback, AnswersEachFailedRequestWithARemoteErrorAndKeepsServing) {
  const FailureCase cases[] = {
      {"no such object", [](ConnectionHandler& c, int) { return MakeRequest(c, 99); }, Doubler, -1,
       "no object with id 99 on this connection"},
      {"module refused", [](ConnectionHandler& c, int id) { return MakeRequest(c, id, 3); }, Doubler, 0,
       "does not accept module 3"},
      {"empty reply", [](ConnectionHandler& c, int id) { return MakeRequest(c, id); },
       [](ByteStream&, const std::shared_ptr<ConnectionHandler>&) { return std::shared_ptr<ByteStream>(); }, -1,
       "gave no reply"},
      {"stub threw", [](ConnectionHandler& c, int id) { return MakeRequest(c, id); },
       [](ByteStream&, const std::shared_ptr<ConnectionHandler>&) -> std::shared_ptr<ByteStream> {
         throw std::runtime_error("printer jammed");
       },
       -1, "failed: printer jammed"},
      {"decode past the end", [](ConnectionHandler& c, int id) { return MakeRequest(c, id); },
       [](ByteStream& request, const std::shared_ptr<ConnectionHandler>& c) {
         // The request has 4 bytes left at this point, so reading 8 must throw inside the stub and
         // not run past the buffer.
         request.Read(8);
         return c->Allocate(0);
       },
       -1, "read of 8 bytes with 4 remaining"},
      {"reply not filled", [](ConnectionHandler& c, int id) { return MakeRequest(c, id); },
       [](ByteStream&, const std::shared_ptr<ConnectionHandler>& c) {
         // The same size rule as for requests, but broken at the server end, so the client gets a
         // RemoteError and not a StreamError.
         auto reply = c->Allocate(5);
         reply->Write("abc", 3);
         return reply;
       },
       -1, "holds 3 of its 5 allocated bytes"},
      {"no object id", [](ConnectionHandler& c, int) {
         // Two bytes can't hold the 4-byte id, so no stub can be looked up.
         auto request = c.Allocate(2);
         request->Write("ab", 2);
         return request;
       },
       Doubler, -1, "request of 2 bytes is too short for an object id"},
      {"no module id", [](ConnectionHandler& c, int id) {
         // The id is complete and names an existing stub, but the bytes end before the module.
         auto request = c.Allocate(4);
         IntMarshaller::Encode(*request, id);
         return request;
       },
       Doubler, -1, "holds no module id"},
  };
  // One stub serves through all rows, which shows that a failure leaves the connection and its
  // other objects usable.
  const auto healthy = ServerObject();
  for (const FailureCase& c : cases) {
    // The healthy stub has id 1 and the eight rows get 2 to 9, so the 99 of the first row never
    // names an object.
    const auto failing = ServerObject(c.handler);
    failing->acceptedModule = c.acceptedModule;
    try {
      pair.client->Send(c.request(*pair.client, failing->GetObjectId()), true);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RemoteError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason)) << c.name;
    }
    EXPECT_TRUE(pair.client->IsConnected()) << c.name;
    EXPECT_EQ(Call(healthy->GetObjectId(), 5), 10) << c.name << ": stopped serving";
  }
}

TEST_F(Loopback, ObserverSeesRequestsAndRepliesWithTheirDirections) {
  const auto stub = ServerObject();
  ASSERT_EQ(Call(stub->GetObjectId(), 3), 6);
  const auto seen = Messages();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].toServer);
  EXPECT_FALSE(seen[0].isReply);
  // Four bytes of object id with the low byte first (1), one byte of module (0), then the payload
  // 3 as another 4-byte int.
  EXPECT_EQ(seen[0].bytes, (std::vector<unsigned char>{1, 0, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_FALSE(seen[1].toServer);
  EXPECT_TRUE(seen[1].isReply);
  // A reply carries the result alone, without an id or a module.
  EXPECT_EQ(seen[1].bytes, (std::vector<unsigned char>{6, 0, 0, 0}));
}

TEST_F(Loopback, CarriesACallbackMadeDuringACallInTheOtherDirection) {
  int clientObject = 0;
  // Registered at the client end, whose numbering is its own: this id and the server stub's id are
  // both 1 and don't clash.
  const auto callback = pair.client->GetOrCreateStub(&clientObject, "Callback", FakeStubFactory(nullptr, Doubler));
  const int callbackId = callback->GetObjectId();
  const auto stub = ServerObject([callbackId](ByteStream& request, const std::shared_ptr<ConnectionHandler>& server) {
    const int value = IntMarshaller::Decode(request);
    // Sent from the server end while the client still waits in its own Send, so the client end
    // must be able to serve a request during a call. The payload 4 comes back as 8, and adding 1
    // gives the 9 expected below.
    auto inner = server->Send(MakeRequest(*server, callbackId, 0, value), true);
    auto reply = server->Allocate(4);
    IntMarshaller::Encode(*reply, IntMarshaller::Decode(*inner) + 1);
    return reply;
  });
  EXPECT_EQ(Call(stub->GetObjectId(), 4), 9);
  const auto seen = Messages();
  ASSERT_EQ(seen.size(), 4u);
  // Pairs of toServer and isReply, in nesting order: the call, the call back, the reply to the
  // call back, the reply to the call.
  const std::pair<bool, bool> directions[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].toServer, directions[i].first) << i;
    EXPECT_EQ(seen[i].isReply, directions[i].second) << i;
  }
}

TEST_F(Loopback, SendsOneWayWithoutReturningTheReply) {
  const auto stub = ServerObject();
  EXPECT_EQ(pair.client->Send(MakeRequest(*pair.client, stub->GetObjectId(), 0, 1), false), nullptr);
  // Checked without waiting: on this pair even a one-way Send returns after the stub has run.
  EXPECT_EQ(stub->receives, 1);
  EXPECT_EQ(pair.client->Send(MakeRequest(*pair.client, 99), false), nullptr) << "an error of a one-way send is dropped";
}

TEST_F(Loopback, ReturnsEmptyWhenEitherEndClosesDuringTheCallAndForEveryLaterSend) {
  for (const bool closeServer : {true, false}) {
    // A closed pair can't be used again, so each round makes its own. SetUp doesn't empty the
    // message list, hence the clear.
    SetUp();
    messages.clear();
    auto destroyed = std::make_shared<bool>(false);
    // The handler below keeps this end alive. When it is the server end, that makes a cycle of
    // connection, table, stub and handler, which ends when Close empties the table.
    const std::shared_ptr<ConnectionHandler> closing = closeServer ? pair.server : pair.client;
    auto stub = ServerObject([closing](ByteStream&, const std::shared_ptr<ConnectionHandler>& c) {
      closing->Close();
      // The stub still returns a reply after the close; it must be discarded and the caller given
      // an empty result.
      return c->Allocate(0);
    });
    stub->destroyed = destroyed;
    const int id = stub->GetObjectId();
    // Drops the test's own reference, so that `destroyed` depends on what the connection holds.
    stub.reset();
    EXPECT_EQ(pair.client->Send(MakeRequest(*pair.client, id), true), nullptr);
    EXPECT_TRUE(*destroyed) << "the closed connection kept its stub";
    EXPECT_FALSE(pair.client->IsConnected());
    EXPECT_FALSE(pair.server->IsConnected());
    EXPECT_EQ(pair.client->Send(MakeRequest(*pair.client, id), true), nullptr);
    EXPECT_EQ(pair.server->Send(MakeRequest(*pair.server, 1), true), nullptr);
    // The one message is the request that caused the close. Its reply and the two later sends must
    // not reach the observer.
    EXPECT_EQ(Messages().size(), 1u) << "nothing travels after the close";
  }
}

// As a stub holding an implementation that holds a proxy would: the proxy's
// release goes out while the tables are being emptied.
struct Releasing : FakeStub {
  Releasing(void* object, int id, std::shared_ptr<ConnectionHandler> c) : FakeStub(object, id), c_(std::move(c)) {}
  ~Releasing() override {
    // Must come back empty at once: waiting for a reply or for a lock held by the closing thread
    // would hang the close.
    sent = c_->Send(MakeRequest(*c_, 5), true) != nullptr;
    // No proxy with id 5 was ever made, so this also covers removing an unknown id during the
    // close.
    c_->RemoveProxy(5);
    c_->GetOrCreateStub(this, "Other", FakeStubFactory());
  }
  std::shared_ptr<ConnectionHandler> c_;
  // Static because it is read after the object is gone. It starts as true, so the test also fails
  // if the destructor never runs.
  static inline bool sent = true;
};

TEST_F(Loopback, ClosesWhileStubDestructorsSendThroughTheConnection) {
  int object = 0;
  // The returned stub is not kept, which leaves the table with the last reference and makes the
  // close run the destructor.
  pair.server->GetOrCreateStub(&object, "Test", [](void* o, int id, std::shared_ptr<ConnectionHandler> c) {
    return std::make_shared<Releasing>(o, id, std::move(c));
  });
  pair.client->Close();
  EXPECT_FALSE(Releasing::sent);
  EXPECT_EQ(pair.server->GetStub(1), nullptr);
  pair.client->Close();   // idempotent
}

TEST_F(Loopback, NumbersModulesByTheirPlaceInTheList) {
  EXPECT_EQ(pair.client->GetModuleId("korvel"), 0);
  EXPECT_EQ(pair.server->GetModuleId("pixelforms"), 3);
  // The same names in another order get other numbers: "korvel" is third here, so its id is 2.
  const auto reordered = MakeLoopbackPair({"gearhand", "pixelforms", "korvel", "jobtune"});
  EXPECT_EQ(reordered.client->GetModuleId("korvel"), 2);
  EXPECT_EQ(reordered.server->GetModuleId("gearhand"), 0);
  try {
    pair.client->GetModuleId("inkjet");
    FAIL() << "an absent module got a number";
  } catch (const ProtocolError& error) {
    EXPECT_THAT(error.what(), HasSubstr("\"inkjet\""));
  }
}

TEST_F(Loopback, MakesTheRootStubOncePerConnection) {
  std::atomic<int> made{0};
  int root = 0;
  void* given = nullptr;
  // Counts through FakeStubFactory and records the object it is given, to show that the pointer
  // set as root arrives unchanged.
  const auto factory = [&](void* object, int id, std::shared_ptr<ConnectionHandler> c) {
    given = object;
    EXPECT_EQ(id, 0);
    return FakeStubFactory(&made, Doubler)(object, id, std::move(c));
  };
  // Stores the object and factory without running the factory; the first request for id 0 does
  // that, and the second request finds the stub made.
  SetRootObject(pair.server, &root, factory);
  EXPECT_EQ(pair.server->GetStub(0), nullptr) << "made before the first root request";
  EXPECT_EQ(Call(0, 1), 2);
  EXPECT_EQ(Call(0, 2), 4);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(given, &root);
  EXPECT_NE(pair.server->GetStub(0), nullptr);
  EXPECT_EQ(pair.server->GetStub(1), nullptr) << "the root stub is not numbered";

  // The same root object and factory on another connection give a second stub, so `made` goes from
  // 1 to 2.
  const auto second = MakeLoopbackPair(kModules);
  SetRootObject(second.server, &root, factory);
  second.client->Send(MakeRequest(*second.client, 0), true);
  EXPECT_EQ(made, 2);
}

TEST_F(Loopback, AnswersARootRequestWithAnErrorWhereNoRootWasSet) {
  // This failure happens at the server end and is carried back, while the one below is thrown
  // directly to the caller.
  EXPECT_THROW(Call(0, 1), RemoteError);
  EXPECT_THROW(SetRootObject(pair.client, nullptr, FakeStubFactory()), ProtocolError);
}

TEST_F(Loopback, LosesTheServerEndWhenTheClientEndIsDropped) {
  auto destroyed = std::make_shared<bool>(false);
  // Only the table holds the stub after this statement.
  ServerObject()->destroyed = destroyed;
  std::shared_ptr<ConnectionHandler> server = pair.server;
  // Drops both of the pair's references. The server end lives on through the local copy, so its
  // disconnection must come from the loss of the client end.
  pair = {};
  EXPECT_FALSE(server->IsConnected());
  EXPECT_TRUE(*destroyed);
  EXPECT_EQ(server->Send(MakeRequest(*server, 1), true), nullptr);
}

TEST_F(Loopback, CarriesCallsFromManyThreadsAtOnce) {
  const auto stub = ServerObject();
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Payloads don't repeat between threads, as i stays below 1000: thread 3 sends 3007 for i
        // = 7 and expects 6014. A reply handed to the wrong thread is therefore noticed.
        if (Call(stub->GetObjectId(), t * 1000 + i) != 2 * (t * 1000 + i)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // Eight threads with 200 calls each; the joins above make the count final.
  EXPECT_EQ(stub->receives, 1600);
}

}  // namespace
