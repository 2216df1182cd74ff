// Test support: an in-process server per test, HTTP helpers on top of
// httplib's client, a reader for the event stream, the sign-in steps, and
// the built program as a child process.
#pragma once

#include "team_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace teamserver::test {

using json = nlohmann::json;

// A server started in-process for each test, with a client on it.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  httplib::Client client() const;
  std::string base() const { return server_->base(); }
  int port() const { return server_->port(); }

  // Calls that fail the test when the transport fails.
  httplib::Result get(const std::string& target, const httplib::Headers& headers = {});
  httplib::Result postJson(const std::string& target, const json& body, const httplib::Headers& headers = {});
  httplib::Result postForm(const std::string& target, const std::map<std::string, std::string>& fields);
  // A control call that must succeed; its JSON answer.
  json control(const std::string& method, const std::string& route, const json& body = json::object());

  // A valid access token minted through the control API.
  std::string mintToken();
  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  std::unique_ptr<TeamServer> server_;
};

// The sign-in as the client does it, step by step.
struct SignIn {
  std::string clientId;
  std::string redirectUri;
  std::string verifier;
  std::string state;
};

// The query parameters of a redirect's Location (first values).
std::map<std::string, std::string> locationQuery(const std::string& location);

// Reads an event stream on a thread of its own until it ends or close().
class StreamReader {
 public:
  StreamReader(int port, const std::string& target, const httplib::Headers& headers);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Waits until the text received so far satisfies `ok`.
  bool waitFor(const std::function<bool(const std::string&)>& ok, double seconds = 5);
  bool waitForText(const std::string& part, double seconds = 5);
  // Waits for the response headers; their status, or -1.
  int waitStatus(double seconds = 5);
  // Waits for the end of the response; true when it ended without error.
  bool waitEnd(double seconds = 5);
  std::string text();
  std::string header(const std::string& name);
  void close();

 private:
  httplib::Client cli_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int status_ = -1;
  httplib::Headers headers_;
  bool ended_ = false;
  httplib::Error error_ = httplib::Error::Success;
  std::thread thread_;
};

// Polls `ok` until it holds.
bool eventually(const std::function<bool()>& ok, double seconds = 5);

// The built team-server program, running until killed.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The first line of standard output, or "" when none came in time.
  std::string firstLine(double seconds = 10);
  int pid() const { return pid_; }
  void signal(int sig);
  // The exit status (or 128 + the signal), nothing on time-out.
  std::optional<int> wait(double seconds);

 private:
  int pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

}  // namespace teamserver::test
