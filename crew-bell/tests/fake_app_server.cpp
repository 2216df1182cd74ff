// A stand-in for the Codex app-server, for what the real one will not do on
// cue: slow or refused turns, chats busy on demand, odd lines, an exit status.
// It speaks newline-delimited JSON on standard input and output.
//
//   FAKE_APP_SERVER_RECORD  a file that gets every line read, byte for byte;
//                           "<file>.start" gets {pid, args, env, fds,
//                           signals} at start: its open descriptors, and
//                           whether SIGPIPE, SIGINT and SIGTERM are as a
//                           shell leaves them (default, not blocked)
//   FAKE_APP_SERVER_SCRIPT  a JSON file read again at each request:
//     "threads": {id: status type}     thread/read answers; unknown ids get an error
//     "turn": {"refuse": code}         turn/start answered with that error code
//             {"delay_ms": n}          answered after n ms
//             {"silent": true}         never answered
//     "initialize": "refuse"           initialize answered with an error
//     "echo": true                     every byte read is written back (read at start)
//   FAKE_APP_SERVER_EXIT    the exit status once the input ends (default 0)
//
// Requests of the test itself, sent through the bridge like the app's own:
//   "fake/emit" {"lines": [texts]}     writes each text and a newline, as it is
//               {"big": n}             writes {"method":"fake/big","params":{"data":"xx…"}}, n bytes of x
//   "fake/exit" {"status": n}          ends at once with that status
// Every other request with an id gets {"id", "result": {}}.
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Json = nlohmann::json;

std::mutex outMu;

void writeLine(const std::string& text) {
  std::lock_guard<std::mutex> g(outMu);
  std::string line = text + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) std::_Exit(5);
    off += static_cast<std::size_t>(n);
  }
}

Json readScript() {
  const char* p = std::getenv("FAKE_APP_SERVER_SCRIPT");
  if (!p) return Json::object();
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  Json v = Json::parse(s.str(), nullptr, false);
  return v.is_object() ? v : Json::object();
}

std::string answer(const Json& id, const Json& result) { return Json{{"id", id}, {"result", result}}.dump(); }

std::string refusal(const Json& id, int code, const std::string& message) {
  return Json{{"id", id}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

void echo() {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(1, buf + off, static_cast<std::size_t>(n) - off);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = std::getenv("FAKE_APP_SERVER_RECORD");
  std::ofstream rec;
  if (record) {
    Json start = {{"pid", ::getpid()}, {"args", Json::array()}, {"env", Json::object()}};
    for (int i = 1; i < argc; ++i) start["args"].push_back(argv[i]);
    start["fds"] = Json::array();
    if (DIR* d = ::opendir("/proc/self/fd")) {
      int own = ::dirfd(d);
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != own) start["fds"].push_back(std::atoi(e->d_name));
      }
      ::closedir(d);
    }
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    bool plain = true;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
      struct sigaction sa;
      ::sigaction(sig, nullptr, &sa);
      if (sa.sa_handler != SIG_DFL || ::sigismember(&blocked, sig)) plain = false;
    }
    start["signals"] = plain ? "plain" : "changed";
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) start["env"][entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    std::ofstream(std::string(record) + ".start") << start.dump() << "\n";
    rec.open(record, std::ios::binary | std::ios::app);
  }
  if (readScript().value("echo", false)) {
    echo();
    return 0;
  }
  std::ios::sync_with_stdio(false);
  bool initialized = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (rec.is_open()) {
      rec << line << (std::cin.eof() ? "" : "\n");
      rec.flush();
    }
    Json msg = Json::parse(line, nullptr, false);
    if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string()) continue;
    std::string method = msg["method"];
    Json params = msg.value("params", Json::object());
    if (!msg.contains("id")) continue;
    Json id = msg["id"];
    Json script = readScript();
    if (method == "initialize") {
      if (initialized) {
        writeLine(refusal(id, -32600, "Already initialized"));
      } else if (script.value("initialize", "") == "refuse") {
        writeLine(refusal(id, -32603, "not now"));
      } else {
        initialized = true;
        writeLine(answer(id, {{"userAgent", "fake-app-server/1"}}));
      }
    } else if (method == "thread/read") {
      std::string thread = params.value("threadId", "");
      Json threads = script.value("threads", Json::object());
      if (!threads.contains(thread)) {
        writeLine(refusal(id, -32600, "thread not found: " + thread));
      } else {
        writeLine(answer(id, {{"thread", {{"id", thread}, {"status", {{"type", threads[thread]}}}}}}));
      }
    } else if (method == "turn/start") {
      Json turn = script.value("turn", Json::object());
      std::string ok = answer(id, {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}});
      if (turn.contains("refuse")) {
        writeLine(refusal(id, turn["refuse"].get<int>(), "refused"));
      } else if (turn.value("silent", false)) {
      } else if (turn.contains("delay_ms")) {
        int ms = turn["delay_ms"].get<int>();
        std::thread([ms, ok] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          writeLine(ok);
        }).detach();
      } else {
        writeLine(ok);
      }
    } else if (method == "fake/emit") {
      for (const auto& l : params.value("lines", Json::array())) writeLine(l.get<std::string>());
      if (params.contains("big")) {
        std::string data(params["big"].get<std::size_t>(), 'x');
        writeLine(R"({"method":"fake/big","params":{"data":")" + data + "\"}}");
      }
    } else if (method == "fake/exit") {
      std::_Exit(params.value("status", 0));
    } else {
      writeLine(answer(id, Json::object()));
    }
  }
  const char* status = std::getenv("FAKE_APP_SERVER_EXIT");
  return status ? std::atoi(status) : 0;
}
