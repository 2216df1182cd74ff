// Folder-to-team links (brief-workspaces.json) and the team brief given to AI
// chats: once per revision and chat for prompts about the team, and with the
// first notice of a team.
#pragma once

#include "hook_input.h"
#include "json.h"
#include "notice.h"

#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace crew {

// The folder as links store it: absolute, symbolic links resolved, an
// existing directory; empty otherwise.
std::string workspaceFolder(const std::string& path);
// The team linked to the nearest linked folder containing the path.
std::string workspaceTeam(const std::string& path);
// The folder-to-team links as stored.
Json workspaceLinks();
// Links the folder to the team, after the server confirmed the team's brief,
// or removes the folder's link to that team.
struct LinkChange {
  enum Outcome { saved, noFolderOrTeam, unavailable, notSaved } outcome = saved;
  Json links;  // all links after a saved change
};
LinkChange changeWorkspaceLink(std::string folder, const std::string& team, bool remove);

// The brief reply, or nothing; bounded by the deadline in seconds.
std::optional<Json> fetchBrief(double deadline, const std::string& team, const std::string& knownTeam,
                               std::int64_t knownRevision);
// The context text of a reply.
std::string briefContext(const Json& reply);
bool hasText(const Json& reply);
// brief-sessions/<sha256 of the session id>.json, or empty for no session.
std::string briefFile(const std::string& sessionId);
// The brief for a prompt; empty when there is nothing new. The team linked
// to the input's folder may be given when the caller looked it up already.
std::string promptBrief(bool mentioned, const HookInput& hookInput,
                        const std::optional<std::string>& linkedTeam = std::nullopt);
// Team id -> context text for the teams of these notices (at most three).
// A team already in `fetched` is not asked for again.
using TeamBriefs = std::map<std::string, std::string>;
TeamBriefs noticeBriefs(const std::vector<Notice>& notices, const TeamBriefs& fetched = {});
// noticeBriefs of these notices, asked for while the caller checks with the
// server which of them are still wanted: the two requests take the time of
// one. Give the answer to noticeBriefs of the notices that remain.
std::future<TeamBriefs> noticeBriefsAhead(std::vector<Notice> notices);

}  // namespace crew
