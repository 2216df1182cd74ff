// The few operating-system facilities the program needs, in one place: files
// opened close-on-exec, process facts read from /proc, signals, and starting
// a detached child.
#pragma once

#include <signal.h>

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crew {

// The errno text of an error number ("no such file or directory" style).
std::string errnoText(int err);

// The whole file, or nothing when it cannot be opened or read. Reads at most
// limit bytes; with more in the file the answer is nothing when strictLimit is
// set and the first limit bytes otherwise.
std::optional<std::string> readFile(const std::string& path, std::size_t limit = static_cast<std::size_t>(-1),
                                    bool strictLimit = false);
// Writes all bytes, repeating short and interrupted writes. 0 or an errno.
int writeAll(int fd, std::string_view data);
// open(2) with O_CLOEXEC added and EINTR repeated; -1 and errno on failure.
int openFile(const std::string& path, int flags, unsigned mode = 0644);
void closeFile(int fd);

// The process lives: signal 0 succeeds or fails only for lack of permission.
bool alive(long pid);
// What `ps -o <columns> -p <pid>` prints, trimmed: the columns "comm=",
// "args=" and "ppid=" (several joined by commas). Empty when the process does
// not exist or a column is unknown.
std::string ps(long pid, std::string_view columns);
// The absolute path of this process's executable, empty when unknown.
std::string ownExecutable();
// The user's home directory, empty when unknown.
std::string homeDir();

// Starts exe with args (args[0] is the program name) without waiting for it.
// The child has its standard streams on the null device, runs in a session of
// its own when newSession is set, and gets this process's environment without
// the entries that begin with one of dropPrefixes. The child is handed to init
// at once, so no zombie is left in a long-lived caller. False when the start
// failed as far as this process can tell. No descriptor above 2 is inherited.
bool startDetached(const std::string& exe, const std::vector<std::string>& args,
                   const std::vector<std::string>& dropPrefixes, bool newSession);

// Closes every descriptor above 2 except keep (-1 for none), for a child
// between fork and exec: system calls only, nothing allocated. close_range
// where the system has it, else closeInheritedListed.
void closeInherited(int keep);
// The same by walking /proc/self/fd.
void closeInheritedListed(int keep);

struct Captured {
  int status = -1;  // exit status; -1 when the program could not run
  std::string out, err;
  std::string error;  // why it could not run
};
// Runs the program (found on PATH) with the arguments, no shell, standard
// input on the null device, and captures both outputs; no descriptor above 2
// is inherited.
Captured capture(const std::vector<std::string>& argv);

// Finds a program on PATH like a shell would; empty when none.
std::string findOnPath(std::string_view name);

// Puts the null device in place of standard streams that were closed when
// the process started, so that no file opened later takes their number, and
// remembers which they were.
void guardStandardStreams();
// The standard stream (0, 1 or 2) was open when the process started.
bool standardStreamOpen(int fd);
// Writes the text whole to a standard stream; false when it was closed at
// start or the write failed (a reader that went away, a full disk).
bool writeOutput(int fd, std::string_view text);

// From now on TERM, HUP and INT end the process with status 0 through a
// thread of its own, which first runs the undo action set by onStop. A stop
// waits while the caller holds stopLock(), so a hand-over in progress either
// completes or is undone, never left half-way.
void catchStopSignals();
void onStop(std::function<void()> undo);
std::mutex& stopLock();

// Blocks every signal in this thread while it lives, so that a thread
// started meanwhile takes none.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t before_;
};
// Runs the work on a thread of its own that takes no signal, so stop signals
// stay with the thread catchStopSignals starts, whether this one began before
// it or after; where no thread can be started, the work runs when its answer
// is asked for. An answer nobody takes is waited for where it is dropped.
template <class F>
auto aside(F work) {
  SignalsBlocked quiet;
  return std::async(std::launch::async | std::launch::deferred, std::move(work));
}

// Waits for a change in some folders (a file in them created, written,
// replaced or removed) or for a process to end, without polling: inotify and
// the process's pidfd. Where either is missing it wakes at least every half
// second instead, so callers still see what they look for, only later. A
// change made after the watch was set up is never missed, so callers set it
// up before they first look.
class ChangeWatch {
 public:
  explicit ChangeWatch(const std::vector<std::string>& folders, long pid = 0);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  // Returns after a change, the process's end, or the time given.
  void wait(double seconds);

 private:
  int notify_ = -1;
  int process_ = -1;
  bool complete_ = false;  // every folder and the process are watched
};

}  // namespace crew
