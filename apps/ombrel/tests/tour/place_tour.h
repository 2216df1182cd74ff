// The team the screenshot tour's place stops show: "Atlas", with the
// signed-in user at a given level, members in the conversation list, notes,
// files, a file space and transfers in each state, put into the Store for
// the length of a stop.
#pragma once

#include "people.h"
#include "store.h"

#include <memory>

namespace testing_support {

// Adds the team "place-tour" at `level`, sharing on or off; the environment,
// the conversation list, the transfers and the team the place shows come
// back as they were when the returned guard goes (a place left on the tour's
// team would show the empty state beside the team list from then on).
inline std::shared_ptr<void> withPlaceTeam(ombrel::Store& store, const char* level, bool filesOn) {
    using namespace ombrel;
    const std::optional<EnvironmentReply> environment = store.environment();
    const std::optional<Threads> threads = store.threads();
    const QList<Transfer> transfers = store.transfers();
    const People people = store.people();
    const std::optional<QString> place = store.place();

    EnvironmentReply reply = environment.value_or(EnvironmentReply{});
    reply.filesOn = filesOn;
    EnvironmentTeam t;
    t.id = QStringLiteral("place-tour");
    t.label = QStringLiteral("Atlas");
    t.level = QString::fromUtf8(level);
    t.space = Space{3 * 1024 * 1024 * 1024LL / 2, 10 * 1024 * 1024 * 1024LL};
    const char* notes[][3] = {
        {"goal", "Ship the offline mode by the end of the quarter.", "ann"},
        {"rule", "Every migration can be rolled back.", "local"},
        {"decision", "The cache lives in Redis with a one-hour expiry.", "bo"},
    };
    for (const auto& [kind, text, author] : notes)
        t.notes.append(Note{.id = QString::fromUtf8(kind), .kind = QString::fromUtf8(kind),
                            .text = QString::fromUtf8(text), .author = QString::fromUtf8(author),
                            .created = 1.7e9});
    const char* files[][2] = {{"roadmap.pdf", "ann"}, {"schema.sql", "local"}, {"screenshot.png", "bo"}};
    for (const auto& [name, by] : files)
        t.files.append(TeamFile{.id = QString::fromUtf8(name), .name = QString::fromUtf8(name),
                                .bytes = 420'000, .by = QString::fromUtf8(by), .created = 1.7e9});
    t.members = QList<TeamMember>{{.username = QStringLiteral("local"), .level = QString::fromUtf8(level), .you = true},
                                  {.username = QStringLiteral("ann"), .level = QStringLiteral("lead")}};
    reply.david.prepend(t);
    store.setEnvironment(reply);

    Threads list = threads.value_or(Threads{});
    list.responsibilitiesEnabled = true;
    Team team;
    team.id = QStringLiteral("place-tour");
    team.label = QStringLiteral("Atlas");
    team.members = {{.username = QStringLiteral("local"), .areas = QStringList{QStringLiteral("front-end"),
                                                                              QStringLiteral("release-notes")}},
                    {.username = QStringLiteral("ann"), .workingOn = QStringLiteral("the offline mode")},
                    {.username = QStringLiteral("bo")}};
    list.david.prepend(team);
    store.setThreads(list);
    QStringList names{QStringLiteral("ann"), QStringLiteral("bo")};
    store.setPeople(People(names, QStringLiteral("local")));

    QList<Transfer> shown;
    const char* states[][3] = {{"upload", "sending", "draft.key"},
                               {"download", "receiving", "roadmap.pdf"},
                               {"download", "done", "schema.sql"},
                               {"upload", "failed", "video.mov"}};
    for (const auto& [kind, state, name] : states) {
        Transfer tr;
        tr.id = QString::fromUtf8(name);
        tr.kind = QString::fromUtf8(kind);
        tr.team = QStringLiteral("place-tour");
        tr.name = QString::fromUtf8(name);
        tr.size = 1'000'000;
        tr.done = QString::fromUtf8(state) == u"done" ? 1'000'000 : 400'000;
        tr.state = QString::fromUtf8(state);
        if (tr.state == u"failed")
            tr.error = QStringLiteral("The storage answered 503");
        shown.append(tr);
    }
    store.setTransfers(shown);

    return std::shared_ptr<void>(nullptr, [&store, environment, threads, transfers, people, place](void*) {
        store.setPlace(place);
        store.setEnvironment(environment);
        store.setThreads(threads);
        store.setPeople(people);
        store.setTransfers(transfers);
    });
}

}  // namespace testing_support
