// HTTP/1.1 over a direct TCP connection with POSIX sockets only: the client
// for plain http, which hooks use to reach the hub and a local team server
// without loading the HTTP and TLS libraries (see net.h).
#pragma once

#include "net.h"

#include <cstddef>

namespace crew {

// Sends the request to url (an http URL, reached without a proxy), keeping
// HttpRequest's whole contract. Connections kept for reuse stay in a pool of
// the process, at most keepIdle idle ones, each for at most 90 seconds.
HttpResponse sendPlain(const HttpRequest& req, const Url& url);

// Most bytes of a reply's status line and headers (and of its trailers).
inline constexpr std::size_t kMaxReplyHead = 64 * 1024;

}  // namespace crew
