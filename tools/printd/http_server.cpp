#include "printd/http_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace printd {

namespace {

using Clock = std::chrono::steady_clock;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Status";
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && Hex(text[i + 1]) >= 0 && Hex(text[i + 2]) >= 0) {
      out += static_cast<char>(Hex(text[i + 1]) * 16 + Hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string AddressText(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return host;
}

std::string OpenSslError() {
  std::string out;
  for (unsigned long e; (e = ERR_get_error()) != 0;) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    out += (out.empty() ? "" : "; ") + std::string(text);
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

std::string HttpRequest::Header(const std::string& lowerCaseName) const {
  const auto found = headers.find(lowerCaseName);
  return found == headers.end() ? std::string() : found->second;
}

std::string HttpRequest::Param(const std::string& name) const {
  std::size_t at = 0;
  while (at <= query.size()) {
    const auto end = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, end - at);
    const auto equals = pair.find('=');
    if (PercentDecode(pair.substr(0, equals)) == name) {
      return equals == std::string::npos ? std::string() : PercentDecode(pair.substr(equals + 1));
    }
    at = end + 1;
  }
  return {};
}

struct HttpServer::TlsState {
  SSL_CTX* context = nullptr;
  bool askClients = false;
  ~TlsState() {
    if (context != nullptr) SSL_CTX_free(context);
  }
};

struct HttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool wantWrite = false;   // TLS: the last read or handshake needs the socket writable
  bool stream = false;
  bool closeAfterWrite = false;
  bool lingering = false;   // answered and shut for writing: what the peer still sends is read and dropped
  bool waiting = true;      // no whole request since the deadline was set (may be evicted)
  bool verified = false;
  std::string subject;
  std::uint64_t sequence = 0;
  std::string in, out;
  std::size_t sent = 0;
  Clock::time_point deadline;   // the header's, or the answer's while writing
  Clock::time_point since;
  std::string peer;

  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
};

HttpServer::HttpServer(Limits limits, Handler handler) : limits_(limits), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
  Stop();
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
}

bool HttpServer::UseTls(const TlsFiles& files, std::string& problem) {
  auto tls = std::make_unique<TlsState>();
  tls->context = SSL_CTX_new(TLS_server_method());
  if (tls->context == nullptr) {
    problem = "cannot make a TLS context: " + OpenSslError();
    return false;
  }
  SSL_CTX_set_min_proto_version(tls->context, TLS1_2_VERSION);
  SSL_CTX_set_options(tls->context, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(tls->context, files.certificate.c_str()) != 1) {
    problem = "cannot use the certificate " + files.certificate + ": " + OpenSslError();
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(tls->context, files.privateKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(tls->context) != 1) {
    problem = "cannot use the private key " + files.privateKey + ": " + OpenSslError();
    return false;
  }
  if (!files.trustAnchors.empty()) {
    struct stat info {};
    const bool folder = ::stat(files.trustAnchors.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (SSL_CTX_load_verify_locations(tls->context, folder ? nullptr : files.trustAnchors.c_str(),
                                      folder ? files.trustAnchors.c_str() : nullptr) != 1) {
      problem = "cannot read the CA certificates " + files.trustAnchors + ": " + OpenSslError();
      return false;
    }
    if (!folder) {
      // Tells browsers which of their certificates to offer.
      if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.trustAnchors.c_str())) {
        SSL_CTX_set_client_CA_list(tls->context, names);
      }
    }
    // Asked for, not required: watching needs no certificate, the buttons do.
    SSL_CTX_set_verify(tls->context, SSL_VERIFY_PEER, nullptr);
    tls->askClients = true;
  }
  tls_ = std::move(tls);
  return true;
}

bool HttpServer::Listen(const std::string& host, int port, std::string& problem) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + service;
  if (const int error = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0) {
    problem = "cannot listen at " + where + ": " + ::gai_strerror(error);
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  int lastError = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    // SO_REUSEADDR lets a restarted console take its port while old
    // connections linger; on Linux it never lets two sockets listen at one
    // address, which SO_REUSEPORT (not set) would.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
      lastError = errno;
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                        : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
    std::string text = AddressText(bound);
    boundAddress_ = text.substr(0, text.rfind(':'));
    listener_ = fd;
    break;
  }
  if (listener_ < 0) {
    problem = "cannot listen at " + where + ": " +
              (lastError == EADDRINUSE ? std::string("another program already listens there (address in use)")
                                       : std::strerror(lastError));
    return false;
  }
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    problem = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void HttpServer::Start() {
  if (listener_ < 0 || thread_.joinable()) return;
  thread_ = std::thread([this] { Loop(); });
}

void HttpServer::Stop() {
  stopping_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
}

void HttpServer::Wake() {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
}

void HttpServer::Broadcast(std::uint64_t sequence, std::string bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    broadcasts_.emplace_back(sequence, std::move(bytes));
  }
  Wake();
}

void HttpServer::Loop() {
  std::vector<pollfd> polled;
  Clock::time_point acceptAgain{};   // after accept() failed for want of descriptors
  while (!stopping_) {
    // What to send to the streams.
    std::vector<std::pair<std::uint64_t, std::string>> broadcasts;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      broadcasts.swap(broadcasts_);
    }
    for (auto& [sequence, bytes] : broadcasts) {
      for (auto& c : connections_) {
        if (!c->stream || (sequence != 0 && c->sequence >= sequence)) continue;
        if (sequence != 0) c->sequence = sequence;
        if (c->out.size() - c->sent + bytes.size() > limits_.streamBacklog) {
          ++counters_.streamsDropped;
          c->closeAfterWrite = true;
          c->out.erase(0, c->sent);
          c->sent = 0;
          c->deadline = Clock::now();   // closed below, unread bytes and all
          continue;
        }
        c->out += bytes;
      }
    }

    const auto now = Clock::now();
    // Deadlines: a header that did not come whole in time, an answer that
    // did not leave in time.
    for (std::size_t i = 0; i < connections_.size();) {
      Connection& c = *connections_[i];
      if (!c.stream && c.deadline <= now) {
        if (c.waiting && c.out.empty()) ++counters_.headerTimeouts;
        Close(i);
        continue;
      }
      if (c.stream && c.closeAfterWrite && c.deadline <= now) {
        Close(i);
        continue;
      }
      ++i;
    }

    polled.clear();
    polled.push_back(pollfd{wake_, POLLIN, 0});
    const bool accepting = now >= acceptAgain;
    polled.push_back(pollfd{accepting ? listener_ : -1, POLLIN, 0});
    Clock::time_point next = now + std::chrono::seconds(1);
    if (!accepting) next = std::min(next, acceptAgain);
    for (const auto& c : connections_) {
      // A connection whose answer is still leaving is not read past the
      // header bound, so a peer that sends without reading costs no time.
      const bool full = !c->stream && !c->closeAfterWrite && c->in.size() > 4 * limits_.headerBytes;
      short events = full ? 0 : POLLIN;
      if (c->out.size() > c->sent || c->wantWrite) events |= POLLOUT;
      polled.push_back(pollfd{c->fd, events, 0});
      if (!c->stream) next = std::min(next, c->deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(0, wait)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (polled[0].revents != 0) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
    }
    // Connections first: Accept() and Close() change the list.
    std::vector<std::pair<Connection*, short>> active;
    for (std::size_t i = 2; i < polled.size(); ++i) {
      if (polled[i].revents != 0) active.emplace_back(connections_[i - 2].get(), polled[i].revents);
    }
    for (const auto& [c, revents] : active) Service(*c, revents);
    for (std::size_t i = 0; i < connections_.size();) {
      Connection& c = *connections_[i];
      if (c.fd < 0 || (c.lingering && c.deadline <= Clock::now())) {
        Close(i);
        continue;
      }
      if (c.closeAfterWrite && !c.lingering && c.out.size() <= c.sent && !c.wantWrite) {
        // Closing with the peer's bytes unread would reset the connection,
        // and the peer could lose the answer: its write side is shut, and
        // what it still sends is dropped for a moment.
        if (c.ssl != nullptr) SSL_shutdown(c.ssl);
        ::shutdown(c.fd, SHUT_WR);
        c.lingering = true;
        c.deadline = Clock::now() + std::chrono::seconds(1);
      }
      ++i;
    }
    if (accepting && polled[1].revents != 0) {
      const auto before = counters_.acceptFailures.load();
      Accept();
      if (counters_.acceptFailures.load() != before) acceptAgain = Clock::now() + std::chrono::milliseconds(100);
    }
  }
  // Stopping: every connection closes now, whatever it was doing.
  connections_.clear();
  counters_.openConnections = 0;
  counters_.openStreams = 0;
}

void HttpServer::Accept() {
  for (int accepted = 0; accepted < 64; ++accepted) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ++counters_.acceptFailures;
      return;
    }
    ++counters_.accepted;
    const int plain = counters_.openConnections.load();
    if (plain >= limits_.connections && !Evict()) {
      ++counters_.connectionsRefused;
      Refuse(fd);
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = AddressText(from);
    c->since = Clock::now();
    c->deadline = c->since + limits_.headerTime;
    if (tls_) {
      c->ssl = SSL_new(tls_->context);
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        ++counters_.tlsFailures;
        continue;   // `c` closes the socket
      }
      SSL_set_accept_state(c->ssl);
    } else {
      c->handshaken = true;
    }
    connections_.push_back(std::move(c));
    ++counters_.openConnections;
  }
}

// Over the bound with nobody to make room: a short answer where one can be
// given at once (plain HTTP; a TLS peer cannot read it before a handshake).
void HttpServer::Refuse(int fd) {
  if (!tls_) {
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 45\r\n"
        "Connection: close\r\nRetry-After: 5\r\n\r\nthe console has no connection free; try again";
    [[maybe_unused]] const ssize_t sent = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

// Makes room for a new connection: closes the oldest plain one still
// waiting for a whole request (a slow or idle peer). False when every plain
// connection is busy with an answer.
bool HttpServer::Evict() {
  std::size_t oldest = connections_.size();
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const Connection& c = *connections_[i];
    if (c.stream || ((!c.waiting || !c.out.empty()) && !c.lingering)) continue;
    if (oldest == connections_.size() || c.since < connections_[oldest]->since) oldest = i;
  }
  if (oldest == connections_.size()) return false;
  ++counters_.connectionsEvicted;
  Connection& evicted = *connections_[oldest];
  if (evicted.ssl == nullptr && !evicted.lingering && evicted.fd >= 0) {
    // It is told why, as a refused one would be.
    const int fd = evicted.fd;
    evicted.fd = -1;
    Refuse(fd);
  }
  Close(oldest);
  return true;
}

void HttpServer::Close(std::size_t index) {
  if (connections_[index]->stream) {
    --counters_.openStreams;
  } else {
    --counters_.openConnections;
  }
  connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(index));
}

void HttpServer::Service(Connection& c, short revents) {
  if (c.fd < 0) return;
  if ((revents & (POLLERR | POLLNVAL)) != 0) {
    ::close(c.fd);
    c.fd = -1;
    return;
  }
  if ((revents & (POLLIN | POLLHUP)) != 0 || (c.wantWrite && (revents & POLLOUT) != 0)) ReadFrom(c);
  if (c.fd >= 0 && (revents & POLLOUT) != 0 && c.handshaken) WriteTo(c);
}

void HttpServer::ReadFrom(Connection& c) {
  c.wantWrite = false;
  if (c.ssl != nullptr && !c.handshaken) {
    const int result = SSL_do_handshake(c.ssl);
    if (result != 1) {
      const int error = SSL_get_error(c.ssl, result);
      if (error == SSL_ERROR_WANT_READ) return;
      if (error == SSL_ERROR_WANT_WRITE) {
        c.wantWrite = true;
        return;
      }
      ERR_clear_error();
      ++counters_.tlsFailures;
      c.closeAfterWrite = true;
      c.out.clear();
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.handshaken = true;
    if (X509* certificate = SSL_get1_peer_certificate(c.ssl)) {
      c.verified = SSL_get_verify_result(c.ssl) == X509_V_OK;
      char subject[512];
      X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
      c.subject = subject;
      X509_free(certificate);
    }
  }
  char chunk[16384];
  for (;;) {
    ssize_t got;
    if (c.ssl != nullptr) {
      const int result = SSL_read(c.ssl, chunk, sizeof chunk);
      if (result <= 0) {
        const int error = SSL_get_error(c.ssl, result);
        if (error == SSL_ERROR_WANT_READ) break;
        if (error == SSL_ERROR_WANT_WRITE) {
          c.wantWrite = true;
          break;
        }
        ERR_clear_error();
        got = 0;   // closed, or broken: either way the end
      } else {
        got = result;
      }
    } else {
      got = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    }
    if (got <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    // A stream's peer has nothing to say; the bytes are dropped. Neither is
    // a request's pipelined successor read past the header bound.
    if (c.stream || c.closeAfterWrite) continue;
    c.in.append(chunk, static_cast<std::size_t>(got));
    if (c.in.size() > 4 * limits_.headerBytes) break;
  }
  if (!c.stream && !c.closeAfterWrite && c.out.size() <= c.sent) Parse(c);
}

void HttpServer::Parse(Connection& c) {
  auto end = c.in.find("\r\n\r\n");
  std::size_t endLength = 4;
  if (const auto bare = c.in.find("\n\n"); bare != std::string::npos && (end == std::string::npos || bare < end)) {
    end = bare;
    endLength = 2;
  }
  if (end == std::string::npos) {
    if (c.in.size() > limits_.headerBytes) {
      ++counters_.badRequests;
      Answer(c, HttpResponse{431, "text/plain; charset=utf-8", "the request's header is too long", {}}, false, true);
    }
    return;
  }
  if (end > limits_.headerBytes) {
    ++counters_.badRequests;
    Answer(c, HttpResponse{431, "text/plain; charset=utf-8", "the request's header is too long", {}}, false, true);
    return;
  }
  const std::string head = c.in.substr(0, end);
  c.in.erase(0, end + endLength);
  ++counters_.requests;
  c.waiting = false;

  const auto bad = [&](int status, const std::string& why) {
    ++counters_.badRequests;
    Answer(c, HttpResponse{status, "text/plain; charset=utf-8", why, {}}, false, true);
  };
  HttpRequest request;
  request.tls = c.ssl != nullptr;
  request.verifiedClient = c.verified;
  request.clientSubject = c.subject;
  request.peer = c.peer;
  std::size_t lineEnd = head.find('\n');
  std::string line = head.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto space1 = line.find(' ');
  const auto space2 = space1 == std::string::npos ? std::string::npos : line.find(' ', space1 + 1);
  if (space2 == std::string::npos || line.find(' ', space2 + 1) != std::string::npos) {
    return bad(400, "the request line is not METHOD TARGET HTTP/1.x");
  }
  request.method = line.substr(0, space1);
  const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
  const std::string version = line.substr(space2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return bad(505, "the console speaks HTTP/1.1");
  if (target.empty() || target[0] != '/') return bad(400, "the request's target is a path");
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 1;
    lineEnd = head.find('\n', start);
    line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') return bad(400, "folded header lines are not accepted");
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return bad(400, "a header line is NAME: VALUE");
    const std::string name = Lower(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return bad(400, "a header's name has no spaces");
    const std::string value = Trim(line.substr(colon + 1));
    const auto [at, fresh] = request.headers.emplace(name, value);
    if (!fresh) {
      // Two Hosts or two lengths could mean different things to different readers.
      if (name == "host" || name == "content-length" || name == "transfer-encoding") {
        return bad(400, "the header " + name + " is given twice");
      }
      at->second += ", " + value;
    }
  }
  if (version == "HTTP/1.1" && request.headers.count("host") == 0) return bad(400, "an HTTP/1.1 request names its Host");
  const std::string length = request.Header("content-length");
  if (request.headers.count("transfer-encoding") != 0 ||
      (!length.empty() && length.find_first_not_of('0') != std::string::npos)) {
    ++counters_.bodiesRefused;
    Answer(c, HttpResponse{413, "text/plain; charset=utf-8", "the console's requests carry no body", {}}, false, true);
    return;
  }
  const std::string connection = Lower(request.Header("connection"));
  const bool close = version == "HTTP/1.0" ? connection.find("keep-alive") == std::string::npos
                                           : connection.find("close") != std::string::npos;
  HttpResponse response = handler_(request);
  if (response.stream && response.status == 200) {
    if (counters_.openStreams.load() >= limits_.streams) {
      ++counters_.streamsRefused;
      Answer(c, HttpResponse{503, "text/plain; charset=utf-8", "the console has no event stream free; try again", {}},
             false, true);
      return;
    }
    c.stream = true;
    c.sequence = response.streamSequence;
    --counters_.openConnections;
    ++counters_.openStreams;
  }
  Answer(c, response, request.method == "HEAD", close);
}

void HttpServer::Answer(Connection& c, const HttpResponse& response, bool head, bool close) {
  c.waiting = false;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  out += "Content-Type: " + response.contentType + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  if (c.stream) {
    out += "Cache-Control: no-store\r\nX-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
  } else {
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += close ? "Connection: close\r\n\r\n" : "\r\n";
  }
  if (!head) out += response.body;
  c.out.erase(0, c.sent);
  c.sent = 0;
  c.out += out;
  c.closeAfterWrite = close && !c.stream;
  if (!c.stream) c.deadline = Clock::now() + limits_.writeTime;
  WriteTo(c);
}

void HttpServer::WriteTo(Connection& c) {
  while (c.fd >= 0 && c.out.size() > c.sent) {
    const std::size_t left = std::min<std::size_t>(c.out.size() - c.sent, 1 << 16);
    ssize_t wrote;
    if (c.ssl != nullptr) {
      const int result = SSL_write(c.ssl, c.out.data() + c.sent, static_cast<int>(left));
      if (result <= 0) {
        const int error = SSL_get_error(c.ssl, result);
        if (error == SSL_ERROR_WANT_WRITE) return;
        if (error == SSL_ERROR_WANT_READ) return;   // renegotiation is off; the next read moves it on
        ERR_clear_error();
        wrote = -1;
      } else {
        wrote = result;
      }
    } else {
      wrote = ::send(c.fd, c.out.data() + c.sent, left, MSG_NOSIGNAL);
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    }
    if (wrote <= 0) {
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.sent += static_cast<std::size_t>(wrote);
  }
  if (c.out.size() <= c.sent) {
    c.out.clear();
    c.sent = 0;
    if (!c.stream && !c.closeAfterWrite) {
      // Kept alive: the next request's header has its own deadline.
      c.waiting = true;
      c.since = Clock::now();
      c.deadline = c.since + limits_.headerTime;
      if (!c.in.empty()) Parse(c);
    }
  }
}

}  // namespace printd
