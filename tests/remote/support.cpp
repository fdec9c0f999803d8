/*
 * Joins a client and a server end inside one process and logs each message the loopback reports.
 * The log has its own mutex and is read through copies, so a test can go through messages while
 * more arrive. ConnectRoot installs the server's root object first and then sends the root request
 * by hand. RecordingConnection notes a call before forwarding it, and the byte builders at the end
 * lay out the headers and arguments that logged messages are compared with.
 */
#include "support.h"

#include <gtest/gtest.h>

#include <utility>

namespace remote_test {

RemotePair::RemotePair() {
  // The callback holds the log itself rather than this, so the log lives as long as the callback
  // does, even past the pair.
  const std::shared_ptr<Log> log = log_;
  conduit::LoopbackPair pair = conduit::MakeLoopbackPair(kModules, [log](const conduit::Message& message) {
    const std::lock_guard<std::mutex> hold(log->lock);
    log->messages.push_back(message);
  });
  client = std::move(pair.client);
  server = std::move(pair.server);
}

RemotePair::~RemotePair() { client->Close(); }

std::vector<conduit::Message> RemotePair::Messages() const {
  const std::lock_guard<std::mutex> hold(log_->lock);
  return log_->messages;
}

std::vector<conduit::Message> RemotePair::Requests() const {
  std::vector<conduit::Message> requests;
  // Messages() returns a copy, so moving elements out of it leaves the log as it was.
  for (conduit::Message& message : Messages()) {
    if (!message.isReply) requests.push_back(std::move(message));
  }
  return requests;
}

void RemotePair::ClearMessages() {
  const std::lock_guard<std::mutex> hold(log_->lock);
  log_->messages.clear();
}

std::shared_ptr<IPrintDevice> RemotePair::ConnectRoot(const std::shared_ptr<IPrintDevice>& device) {
  // The factory below keeps its own references to the brokers and the device, because the root is
  // otherwise handed over as the bare pointer device.get().
  const std::shared_ptr<InterfaceBrokers> brokers = serverBrokers;
  conduit::SetRootObject(server, device.get(),
                         [device, brokers](void* object, int id, std::shared_ptr<conduit::ConnectionHandler> end) {
                           return brokers->broker->makePrintDeviceStub(object, id, std::move(end), brokers, device);
                         });
  // Nine bytes are a header without arguments: object id (4), module (1), method id (4). All are
  // zero, so the request goes to object 0.
  std::shared_ptr<conduit::ByteStream> request = client->Allocate(9);
  const Bytes zeros(9, 0);
  request->Write(zeros.data(), 9);
  const std::shared_ptr<conduit::ByteStream> reply = client->Send(request, true);
  if (!reply) return nullptr;
  // The reference has to be decoded before the version, since both are read in turn from the same
  // stream.
  std::shared_ptr<IPrintDevice> root = PrintDeviceMarshaller::Decode(reply, client, clientBrokers);
  EXPECT_EQ(conduit::StringMarshaller::Decode(*reply), "4.0.0");
  return root;
}

// ---- RecordingConnection

std::vector<std::string> RecordingConnection::Events() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

void RecordingConnection::Note(const std::string& event) {
  const std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(event);
}

std::shared_ptr<conduit::ByteStream> RecordingConnection::Allocate(unsigned size) {
  Note("Allocate " + std::to_string(size));
  return inner_->Allocate(size);
}

std::shared_ptr<conduit::ByteStream> RecordingConnection::Send(std::shared_ptr<conduit::ByteStream> request,
                                                               bool waitForReply) {
  // The size is read here because the next line moves the request away.
  Note("Send " + std::to_string(request->Size()) + (waitForReply ? "" : " one-way"));
  return inner_->Send(std::move(request), waitForReply);
}

void RecordingConnection::Free(std::shared_ptr<conduit::ByteStream> stream) {
  Note(stream ? "Free" : "Free empty");
  inner_->Free(std::move(stream));
}

void RecordingConnection::RemoveProxy(int objectId) {
  Note("RemoveProxy " + std::to_string(objectId));
  inner_->RemoveProxy(objectId);
}

void RecordingConnection::DecreaseStubReferenceCount(std::shared_ptr<conduit::IStub> stub, int count,
                                                     const std::string& interfaceName) {
  Note("DecreaseStubReferenceCount " + std::to_string(count) + " " + interfaceName);
  inner_->DecreaseStubReferenceCount(std::move(stub), count, interfaceName);
}

// ---- bytes

void AppendInt(Bytes& bytes, int value) {
  unsigned char four[4];
  conduit::PutInt32(four, value);
  bytes.insert(bytes.end(), four, four + 4);
}

void AppendString(Bytes& bytes, const std::string& text) {
  // The length goes first as four bytes and no terminator follows: "duplex off" has 10 characters
  // and takes 14 bytes.
  AppendInt(bytes, static_cast<int>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
}

Bytes Header(int objectId, int methodId, unsigned char module) {
  Bytes bytes;
  AppendInt(bytes, objectId);
  bytes.push_back(module);
  AppendInt(bytes, methodId);
  return bytes;
}

int IdAt(const Bytes& bytes, std::size_t offset) { return conduit::GetInt32(bytes.data() + offset); }

// Unlike Header, this leaves out the object id, so the arguments start at offset 5 instead of 9.
std::shared_ptr<conduit::ByteStream> StubRequest(int methodId, const Bytes& arguments) {
  Bytes bytes{kKorvelModule};
  AppendInt(bytes, methodId);
  bytes.insert(bytes.end(), arguments.begin(), arguments.end());
  return std::make_shared<conduit::ByteStream>(bytes.data(), bytes.size());
}

}  // namespace remote_test
