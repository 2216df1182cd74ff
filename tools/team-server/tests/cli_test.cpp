// The program itself: its one line on standard output, its options, and how
// it ends.
#include "support.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <regex>

namespace teamserver::test {
namespace {

int portOf(const std::string& line) {
  std::smatch m;
  static const std::regex kLine(R"(listening on http://127\.0\.0\.1:(\d+))");
  return std::regex_match(line, m, kLine) ? std::stoi(m[1]) : -1;
}

// Inodes of the listening TCP sockets in the process's view of the network.
std::set<std::string> listeningInodes(int pid) {
  std::set<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      // Split at blanks, field 3 is the socket's state, where 0A means listening, and field 9 is
      // its inode. The size check keeps short lines from being read past their end.
      if (f.size() > 9 && f[3] == "0A") out.insert(f[9]);
    }
  }
  return out;
}

// Descriptor flags of the process's listening sockets, from /proc.
std::vector<unsigned long> listeningSocketFlags(int pid) {
  // The tables cover the whole network namespace, other programs' sockets included; matching them
  // against this process's own descriptors narrows the set.
  auto listening = listeningInodes(pid);
  std::vector<unsigned long> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char target[256] = {};
    std::string fd = e->d_name;
    if (fd == "." || fd == "..") continue;
    // readlink() adds no terminating zero; the zeroed buffer and the byte held back supply it.
    if (readlink((dir + "/" + fd).c_str(), target, sizeof target - 1) <= 0) continue;
    std::string link = target;  // "socket:[inode]"
    // The prefix is 8 characters and the closing bracket one more: "socket:[12345]" has 14, so 5
    // are taken from position 8, "12345".
    if (link.rfind("socket:[", 0) != 0 || !listening.contains(link.substr(8, link.size() - 9))) continue;
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    std::string key, value;
    while (info >> key >> value) {
      // The kernel prints these flags in octal, hence base 8.
      if (key == "flags:") out.push_back(std::stoul(value, nullptr, 8));
    }
  }
  closedir(d);
  return out;
}

TEST(Program, PrintsItsUrlServesAndEndsOnTerm) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ServerProcess p({});
    std::string line = p.firstLine();
    int port = portOf(line);
    ASSERT_GT(port, 0) << line;

    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/.well-known/oauth-authorization-server");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["issuer"], line.substr(std::string("listening on ").size()));

    // The team server's socket and its file storage's.
    auto flags = listeningSocketFlags(p.pid());
    ASSERT_EQ(flags.size(), 2u);
    // Without this flag a program started by the server would inherit the socket and could keep
    // the port taken.
    for (auto f : flags) EXPECT_TRUE(f & O_CLOEXEC) << std::oct << f;

    // An open stream does not keep it from ending.
    std::string token = json::parse(c.Post("/_control/tokens", "{}", "application/json")->body)["access_token"];
    StreamReader s(port, "/mcp?listen=1", {{"Authorization", "Bearer " + token}});
    // Waiting for the status makes sure that the stream is open before the signal goes out.
    ASSERT_EQ(s.waitStatus(), 200);

    p.signal(sig);
    EXPECT_EQ(p.wait(5), 0);
    EXPECT_TRUE(s.waitEnd());
  }
}

TEST(Program, TakesPortAndListenPath) {
  // A port that was just free, for the fixed-port option.
  int port = 0;
  {
    ServerProcess probe({});
    port = portOf(probe.firstLine());
  }
  ASSERT_GT(port, 0);
  // One option is given as two arguments and the other with an equals sign, so both spellings are
  // covered.
  ServerProcess p({"--port", std::to_string(port), "--listen-path=/events"});
  ASSERT_EQ(portOf(p.firstLine()), port);

  httplib::Client c("127.0.0.1", port);
  std::string token = json::parse(c.Post("/_control/tokens", "{}", "application/json")->body)["access_token"];
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  // In this mode the listen path answers with a plain status instead of a stream that stays open,
  // so an ordinary GET returns.
  c.Post("/_control/stream", R"({"mode":"503"})", "application/json");
  EXPECT_EQ(c.Get("/events?listen=1", auth)->status, 503);
  EXPECT_EQ(c.Get("/mcp?listen=1", auth)->status, 404);
}

TEST(Program, RefusesBadArguments) {
  // The first row spells out its type because the braced range takes its element type from there.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--port"}, {"--port", "70000"}, {"--port", "x"}, {"--listen-path", "mcp"},
        {"--tls"}, {"--tls="}, {"--what"}}) {
    ServerProcess p(args);
    EXPECT_EQ(p.wait(5), 2);
  }
}

}  // namespace
}  // namespace teamserver::test
