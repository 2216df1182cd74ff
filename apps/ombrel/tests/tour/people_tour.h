// The teams the screenshot tour's people stops show: the signed-in user as
// the lead, an admin and a guest, each team with members of every level and
// invitations, put into the Store's environment for the length of a stop.
#pragma once

#include "store.h"

#include <memory>

namespace testing_support {

// Adds the three teams ("people-lead", "people-admin", "people-guest"),
// creation refused when `refused`; the environment comes back as it was when
// the returned guard goes.
inline std::shared_ptr<void> withPeopleTeams(ombrel::Store& store, bool refused) {
    using namespace ombrel;
    const std::optional<EnvironmentReply> before = store.environment();
    EnvironmentReply reply = before.value_or(EnvironmentReply{});
    const auto team = [](const char* id, const char* label, const char* level) {
        EnvironmentTeam t;
        t.id = QString::fromUtf8(id);
        t.label = QString::fromUtf8(label);
        t.level = QString::fromUtf8(level);
        const QString mine = QString::fromUtf8(level);
        QList<TeamMember> members{{.username = QStringLiteral("local"), .level = mine, .you = true}};
        // One lead per team: the others' lead is "@ann".
        const char* others[][2] = {{"@ann", "lead"}, {"bo", "admin"}, {"cy", "member"}, {"dee", "guest"}};
        for (const auto& [name, theirs] : others)
            if (mine != QStringLiteral("lead") || QString::fromUtf8(theirs) != mine)
                members.append(TeamMember{.username = QString::fromUtf8(name), .level = QString::fromUtf8(theirs)});
        t.members = members;
        t.invited = QList<TeamInvite>{{QStringLiteral("eve@example.com"), QStringLiteral("member")},
                                      {QStringLiteral("fay@example.com"), QStringLiteral("admin")},
                                      {QStringLiteral("gil@example.com"), std::nullopt}};
        return t;
    };
    reply.david.append(team("people-lead", "Launch", "lead"));
    reply.david.append(team("people-admin", "Mobile app", "admin"));
    reply.david.append(team("people-guest", "Docs", "guest"));
    if (refused)
        reply.canCreate = false;
    store.setEnvironment(reply);
    return std::shared_ptr<void>(nullptr, [&store, before](void*) { store.setEnvironment(before); });
}

}  // namespace testing_support
