// The console's HTTP/1.1 server: small, bounded, and on one thread.
//
// It serves requests without bodies (the console's requests carry none) and
// server-sent event streams, over plain TCP or TLS (OpenSSL), and it is built
// so that nobody who can reach it can take more from the process than its
// bounds allow:
//   - a request with a body (a Content-Length above 0, or any
//     Transfer-Encoding) is refused as soon as its header is read; nothing of
//     the body is read;
//   - at most `connections` connections for plain requests and, apart from
//     them, at most `streams` event streams, so the console never holds more
//     than their sum of descriptors (and one thread) whatever arrives, and
//     the print service's descriptors and threads stay its own;
//   - a request's header (and a TLS handshake before it) must arrive whole
//     within `headerTime` of the connection's start, or of the end of the
//     previous answer on it: a deadline, not a timeout that each byte restarts;
//   - when the plain connections are all taken, a new one takes the place of
//     the oldest that has not sent a whole request, so peers that trickle
//     their headers cannot keep an operator out;
//   - an event stream that cannot take what it is sent (more than
//     `streamBacklog` bytes waiting) is closed, and streams are written only
//     when their peers can take bytes, so they never hold up a request;
//   - Stop() closes every connection at once.
// The port is used exclusively: binding an address another socket listens
// at fails (no SO_REUSEPORT).
//
// The handler runs on the server's thread and must answer at once (the
// console answers from state it keeps ready).
#ifndef KORVEL_TOOLS_PRINTD_HTTP_SERVER_H
#define KORVEL_TOOLS_PRINTD_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace printd {

struct HttpRequest {
  std::string method;   // "GET", "HEAD", "POST", ...
  std::string path;     // the target up to '?', as sent
  std::string query;    // after '?', as sent
  std::map<std::string, std::string> headers;   // names in lower case
  bool tls = false;
  bool verifiedClient = false;   // a client certificate that the trusted CAs vouch for
  std::string clientSubject;     // its subject, when there is one
  std::string peer;              // "ADDRESS:PORT" of the other end

  std::string Header(const std::string& lowerCaseName) const;
  // The query parameter `name`, percent-decoded; empty when absent.
  std::string Param(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // An event stream: `body` is its first bytes, and it then gets every
  // Broadcast whose sequence number is above `streamSequence`.
  bool stream = false;
  std::uint64_t streamSequence = 0;
};

class HttpServer {
 public:
  struct Limits {
    int connections = 48;   // plain requests' connections at once
    int streams = 32;       // event streams at once, besides those
    std::chrono::milliseconds headerTime{5000};
    std::chrono::milliseconds writeTime{10000};   // for an answer to leave
    std::size_t headerBytes = 8192;
    std::size_t streamBacklog = 1 << 20;
  };
  // Kept for monitoring; each only grows, except the two gauges.
  struct Counters {
    std::atomic<std::uint64_t> accepted{0}, requests{0};
    std::atomic<std::uint64_t> connectionsRefused{0};   // plain connections over the bound, none to evict
    std::atomic<std::uint64_t> connectionsEvicted{0};   // slow ones that made room for a new one
    std::atomic<std::uint64_t> streamsRefused{0};       // event streams over the bound
    std::atomic<std::uint64_t> headerTimeouts{0};       // no whole header (or handshake) within the deadline
    std::atomic<std::uint64_t> bodiesRefused{0};        // requests with a body
    std::atomic<std::uint64_t> badRequests{0};          // unreadable or oversized headers
    std::atomic<std::uint64_t> tlsFailures{0};          // handshakes that failed
    std::atomic<std::uint64_t> streamsDropped{0};       // streams whose peer did not keep up
    std::atomic<std::uint64_t> acceptFailures{0};       // accept() failed, e.g. no descriptor left
    std::atomic<int> openConnections{0}, openStreams{0};
  };
  struct TlsFiles {
    std::string certificate, privateKey;   // PEM; required for TLS
    std::string trustAnchors;              // PEM file or hashed folder; empty: no client certificates asked
  };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer(Limits limits, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before Listen: serve over TLS. False with `problem` when the files
  // cannot be used.
  bool UseTls(const TlsFiles& files, std::string& problem);
  // Binds `host` (a name or an address; "0.0.0.0", "::" for all) at
  // `port` (0: any free one). False with `problem` when it cannot.
  bool Listen(const std::string& host, int port, std::string& problem);
  void Start();
  void Stop();

  int Port() const { return port_; }
  bool Tls() const { return tls_ != nullptr; }
  // The addresses the listening socket is bound to, as text ("0.0.0.0").
  const std::string& BoundAddress() const { return boundAddress_; }
  const Counters& Stats() const { return counters_; }

  // Sends `bytes` to every event stream whose sequence number is below
  // `sequence` (0: to every stream, e.g. a keep-alive comment). Any thread.
  void Broadcast(std::uint64_t sequence, std::string bytes);

 private:
  struct Connection;
  struct TlsState;
  void Loop();
  void Accept();
  void Refuse(int fd);
  bool Evict();
  void Service(Connection& c, short revents);
  void ReadFrom(Connection& c);
  void WriteTo(Connection& c);
  void Parse(Connection& c);
  void Answer(Connection& c, const HttpResponse& response, bool head, bool close);
  void Close(std::size_t index);
  void Wake();

  const Limits limits_;
  const Handler handler_;
  Counters counters_;
  std::unique_ptr<TlsState> tls_;
  int listener_ = -1, wake_ = -1;
  int port_ = 0;
  std::string boundAddress_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Connection>> connections_;   // the loop thread's

  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> broadcasts_;   // under mutex_
};

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_HTTP_SERVER_H
