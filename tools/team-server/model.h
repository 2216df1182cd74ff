// The team data behind the REST prefix: people, teams with their members,
// invitations, notes, brief and parts, and threads with their messages and
// how far each participant has got, read and seen them. Every reply is built
// in the shapes the desktop app's records decode, for the person whose token
// asked. Tests build their worlds through the control side; the start state
// is one person "local" in one team "team-local".
#pragma once

#include "answer.h"
#include "codec.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace teamserver {

class Clock;

class Model {
 public:
  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Every time the model writes or compares reads this clock; set before
  // the first request. The clock outlives the model.
  void setClock(const Clock* clock);

  bool hasPerson(const std::string& username);
  // Whether `user` leads `team` or is an admin of it.
  bool manages(const std::string& team, const std::string& user);
  // What file storage needs of the settings: sharing on, the largest file.
  std::pair<bool, long long> filePolicy();
  // `user`'s hub reports these message ids delivered: each one's thread has
  // got that far for them.
  void delivered(const json& ids, const std::string& user);
  // Whether `user` is a member of `team`; nothing when there is no such team.
  std::optional<bool> memberOf(const std::string& team, const std::string& user);

  // Where the environment's team files come from: the complete files of a
  // team, as listed to a user. Called with the model locked.
  using FileLister = std::function<json(const std::string& team, const std::string& user)>;
  void setFileLister(FileLister lister);

  // One request under the REST prefix for `user`. `rawPath` is the path
  // below the prefix as sent, still percent-encoded, so that a thread id
  // holding an encoded "/" stays one segment. Nothing when no route of the
  // model has that path.
  std::optional<Answer> serve(const std::string& method, const std::string& rawPath, const Pairs& query,
                              const std::string& body, const std::string& user);

  // Control side: one object or a list; a 400 {"error"} changes nothing.
  // Stream events due for new messages are added to `events`, in the form
  // that POST /_control/events takes.
  Answer addPeople(const json& body);
  Answer addTeams(const json& body);
  Answer addThreads(const json& body, json& events);
  Answer addMessages(const json& body, json& events);
  // How far people have got, read and seen threads: one or a list of
  // {"thread", "username", "got_seq"?, "read_seq"?, "seen_seq"?}.
  Answer setReceipts(const json& body);
  // Switches of the replies: files_on, can_create, file_limit, storage,
  // request_workflows, responsibilities_enabled.
  Answer configure(const json& body);
  json settings();
  // A team's brief: its hold, the length of holds, faults per action.
  Answer configureBrief(const json& body);
  // Everything the model holds, for a test's assertions.
  json view();
  void reset();

  struct World;

 private:
  std::mutex mu_;
  std::unique_ptr<World> world_;
  FileLister files_;
  const Clock* clock_ = nullptr;
};

}  // namespace teamserver
