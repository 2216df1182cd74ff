// The local team server: a stand-in for the outside team server that speaks
// its OAuth sign-in, its REST prefix and its event stream, plus a control API
// under /_control/ through which tests script what it answers (README.md).
//
// In-process use:
//   teamserver::TeamServer server;
//   server.start();                  // binds 127.0.0.1 on a free port
//   std::string base = server.base();  // "http://127.0.0.1:<port>"
//                                      // ("https://…" with Options::tls)
//   ...
//   server.stop();                   // also done by the destructor
#pragma once

#include <memory>
#include <string>

namespace teamserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system chooses
  std::string listenPath = "/mcp";
  // Files served as GET /downloads/<name>; empty: none.
  std::string downloads;
  // A folder for certificate material (test_ca.h): when set, both the
  // server and its file storage speak https with the certificate there,
  // made first if it is not. Clients trust <tls>/ca.pem.
  std::string tls;
};

class TeamServer {
 public:
  explicit TeamServer(Options options = {});
  ~TeamServer();
  TeamServer(const TeamServer&) = delete;
  TeamServer& operator=(const TeamServer&) = delete;

  // Opens the listening socket; connections wait in its backlog until run().
  // False, with the reason in *error, when it cannot.
  bool bind(std::string* error = nullptr);
  int port() const;
  // "http://<host>:<port>" ("https://" with Options::tls), the issuer and
  // the root of every route.
  std::string base() const;
  // The same of the file storage, another port than base(): upload and
  // download links point there.
  std::string storageBase() const;

  // Serves until stop(). Call after bind().
  void run();
  // bind() and run() on a thread of its own.
  bool start(std::string* error = nullptr);
  // Ends the open streams and the serving and waits for run() to return;
  // safe from any thread, more than once, and before run() has got going.
  // A connection that a client keeps open between requests holds run() up
  // to httplib's keep-alive timeout (5 seconds).
  void stop();
  // The first half of stop(): ends the streams and closes the listening
  // socket, without waiting.
  void requestStop();
  // Waits up to `seconds` for run() to return; true when it has.
  bool waitStopped(double seconds);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teamserver
