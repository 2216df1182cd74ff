// Plain HTTP/1.1 on one accepted socket, for the file storage listener. Its
// faults (an answer before the body is read, a cut after so many bytes, a
// stall, a reply without a length) need a hand on every byte, which a
// general HTTP library does not give.
//
// The socket is non-blocking; every wait polls it together with a wake
// descriptor, so that a stopping server ends each wait at once. With TLS the
// same waits and faults hold; the bytes go through OpenSSL.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace teamserver::wire {

struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first value of a header, by name without regard to case.
  const std::string* header(std::string_view name) const;
  // Whether the client wants the connection kept after this exchange.
  bool keepAlive() const;
};

class Conn {
 public:
  // Takes the socket (closed by the destructor); `wakeFd` turns readable
  // when the server stops.
  Conn(int fd, int wakeFd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  // Takes the TLS handshake of the connection, as a server with `ctx`;
  // every read and write after it is of TLS. False when the client gives up
  // on it, it takes longer than `timeout`, or the server stops.
  bool acceptTls(SSL_CTX* ctx, std::chrono::milliseconds timeout);

  enum class Read { Ok, Closed, Bad, TooLarge };
  // The next request head: Closed when the peer has gone or nothing came
  // within `idle`, or on stop; Bad for one that cannot be parsed; TooLarge
  // beyond 64 KiB.
  Read readHead(Head& head, std::chrono::milliseconds idle);

  // Up to n bytes of a body: the count, 0 at the end of the connection, -1
  // on an error, a time-out or stop.
  long readSome(char* buf, std::size_t n, std::chrono::milliseconds timeout);
  // False when the peer has gone, on a time-out or on stop.
  bool writeAll(std::string_view data, std::chrono::milliseconds timeout);

  // Neither reads nor writes until `ms` pass, the peer goes or the server
  // stops.
  void stall(std::chrono::milliseconds ms);
  // After an answer sent before the body was read: stops writing and reads
  // what the client still sends until it closes (at most a few seconds), so
  // that the answer is not lost to a reset of the connection.
  void lingerClose();

 private:
  enum class Ready { Yes, TimedOut, Stopped };
  Ready await(short events, std::chrono::milliseconds timeout);
  // One read once something has come: the count, 0 at the end of the
  // connection, -1 on an error, kWaitEnded when nothing came in time or the
  // server stops.
  static constexpr long kWaitEnded = -2;
  long receive(char* buf, std::size_t n, std::chrono::milliseconds timeout);
  bool writeAllTls(std::string_view data, std::chrono::milliseconds timeout);

  int fd_;
  int wakeFd_;
  SSL* ssl_ = nullptr;
  // Whether TLS may still say that the connection ends: not after its own
  // failure, nor a second time.
  bool tlsOpen_ = false;
  std::string pending_;  // bytes read beyond the head
};

std::string reason(int status);

}  // namespace teamserver::wire
