// File storage: the team server's file records and the listener that takes
// and serves their bytes. The listener has a port of its own, so that upload
// and download links lie on another origin than the team server, as they do
// where storage is a separate service. Bytes go to and come from files in a
// temporary folder, a piece at a time; a body is never held whole in memory
// nor put into the request log, which gets its size and SHA-256 instead.
//
// Tests script the listener's faults through the control side: a status
// instead of the answer, a connection cut after so many bytes, a stall, a
// range ignored, a reply without a length, a 206 from another start, and
// the `received` value of the next resumption.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "answer.h"

namespace teamserver {

class Clock;
struct TestCa;

class Storage {
 public:
  // Takes one finished storage exchange for the request log.
  using Log = std::function<void(json entry)>;
  // Whether `user` is in `team`: nothing when there is no such team.
  using Membership = std::function<std::optional<bool>(const std::string& team, const std::string& user)>;

  // What the team data says about files for one call: whether sharing is
  // on, the largest file, and whether a person manages (leads or is an
  // admin of) a team, which lets them delete anyone's file there.
  struct Policy {
    bool filesOn = true;
    long long fileLimit = 5368709120;
    std::function<bool(const std::string& team, const std::string& user)> manages;
  };

  explicit Storage(Log log);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Makes the temporary folder, binds `host` on a port of the system's
  // choosing and serves on a thread of its own.
  bool start(const std::string& host, std::string* error = nullptr);
  // "http://<host>:<port>" ("https://" with useTls()), empty before start().
  std::string base() const;
  // Closes the listener and ends every wait of every connection (stalls
  // too); stop() also waits for them and removes the folder.
  void requestStop();
  void stop();

  // Time stamps, expiry of files kept `until` a time: the server's clock.
  // Set before start(); the clock outlives the storage.
  void setClock(const Clock* clock);
  // Serves https with this certificate; set before start().
  void useTls(const TestCa& ca);

  // POST /files under the REST prefix for `user`: upload, resume, download,
  // delete.
  Answer call(const std::string& body, const std::string& user, const Membership& membership, const Policy& policy);
  // The complete files of a team as the environment lists them to `user`:
  // none past its `until`, none taken by someone else's first download.
  json teamFiles(const std::string& team, const std::string& user);

  // Control side.
  // One or a list of complete files made at once ({"team", "name", "by",
  // "content"}), or changes to a known one ({"file"}); 201 {"files": [ids]}.
  Answer addFiles(const json& body, const Membership& membership);
  json view();
  Answer configure(const json& body);
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teamserver
