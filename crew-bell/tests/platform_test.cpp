#include "platform.h"

#include "test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace crew {
namespace {

using namespace crew::test;

class ChildStarts : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Opened without close-on-exec, as a library might.
    file_ = ::open("/dev/null", O_RDONLY);
    sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GT(file_, 2);
    ASSERT_GT(sock_, 2);
  }
  void TearDown() override {
    ::close(file_);
    ::close(sock_);
    StateTest::TearDown();
  }
  int file_ = -1, sock_ = -1;
};

TEST_F(ChildStarts, InheritNoDescriptorAboveTwo) {
  // ls runs as the shell's child: it lists the shell's descriptors. (The
  // shell keeps a copy of one it redirects for a single command, hence exec.)
  std::string out = dir_->path() + "/fds";
  ASSERT_TRUE(startDetached(
      "/bin/sh", {"sh", "-c", "exec > " + out + ".part; ls /proc/$$/fd; mv " + out + ".part " + out}, {}, true));
  ASSERT_TRUE(eventually([&] { return exists(out); }));
  EXPECT_EQ(readText(out), "0\n1\n2\n");

  Captured c = capture({"/bin/sh", "-c", "ls /proc/$$/fd; :"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "0\n1\n2\n");
}

TEST_F(ChildStarts, ClosingInheritedDescriptorsKeepsTheOneAsked) {
  struct Case {
    std::string name;
    void (*close)(int);
    int keep;
  } cases[] = {
      {"close_range", closeInherited, -1},
      {"close_range keeping one", closeInherited, sock_},
      {"listed", closeInheritedListed, -1},
      {"listed keeping one", closeInheritedListed, file_},
  };
  for (const auto& c : cases) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      c.close(c.keep);
      // Exit status: the first descriptor still open that should not be.
      for (int fd = 0; fd < 4096; ++fd) {
        bool open = ::fcntl(fd, F_GETFD) != -1;
        if (open != (fd <= 2 || fd == c.keep)) _exit(fd > 255 ? 255 : fd == 0 ? 254 : fd);
      }
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st)) << c.name;
    EXPECT_EQ(WEXITSTATUS(st), 0) << c.name;
  }
}

// Each change made after the watch is set up ends the next wait, however
// long it was meant to be (a missed change would hang here until the test's
// time-out).
TEST_F(StateTest, ChangeWatchSeesEveryKindOfChangeAndTheProcessEnd) {
  namespace fs = std::filesystem;
  std::string dir = file("watched");
  fs::create_directories(dir);
  std::ofstream(dir + "/old") << "x";
  std::ofstream(file("elsewhere")) << "x";
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"created", [&] { std::ofstream(dir + "/new") << "1"; }},
      {"appended", [&] { std::ofstream(dir + "/new", std::ios::app) << "2"; }},
      {"replaced", [&] { fs::rename(file("elsewhere"), dir + "/old"); }},
      {"removed", [&] { fs::remove(dir + "/new"); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    ChangeWatch watch({dir});
    change();
    watch.wait(3600);
  }

  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(gate[1]);
    char b;
    ssize_t n = ::read(gate[0], &b, 1);
    ::_exit(n == 0 ? 0 : 1);
  }
  ::close(gate[0]);
  ChangeWatch watch({dir}, child);
  ::close(gate[1]);
  int status = 0;
  // Reaped first, so the end is there before the wait, not raced by it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  watch.wait(3600);

  // A folder that cannot be watched still wakes the waiter, by the clock.
  ChangeWatch blind({file("no-such-folder")});
  blind.wait(3600);
}

}  // namespace
}  // namespace crew
