// The parts pane's models on 500 parts in 5 teams (each part with links to
// others and 20 changed paths) read from a real hub: building PartsModel's
// rows and the heap they hold, a refresh in which one part changed, a walk
// of the arrow keys over every part, and a detail with 50 related parts and
// 200 paths. Times are the main thread's, medians.
//
// The hub is the build's kelvra-teams, started by the Store as the app
// starts it; the team server runs in this process.
#include "bench_support.h"
#include "hub_client.h"
#include "json_decode.h"
#include "parts.h"
#include "parts/part_detail_model.h"
#include "parts/parts_model.h"
#include "signed_in.h"
#include "store.h"
#include "team_server.h"
#include "views_bench.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <memory>
#include <signal.h>
#include <vector>

namespace {

using namespace bench_support;

const char* const kStages[] = {"building", "ready", "joined", "building", "ready"};
const char* const kPeople[] = {"local", "ann", "bob", "cy"};

// One team's 100 parts: each goes with its two neighbours, joins with the
// next one, and changes 20 paths, two of them shared with a neighbour.
Json teamParts(int team) {
    Json parts = Json::array();
    const auto id = [&](int i) { return "t" + std::to_string(team) + "-p" + std::to_string((i + 100) % 100); };
    for (int i = 0; i < 100; ++i) {
        Json paths = Json::array();
        for (int p = 0; p < 20; ++p)
            paths.push_back("src/module" + std::to_string((i + p / 10) % 100) + "/file" + std::to_string(p) + ".cpp");
        Json part = {{"id", id(i)},
                     {"summary", "Part " + std::to_string(i) + " of team " + std::to_string(team) +
                                     ": the cache layer and its migration"},
                     {"username", kPeople[i % 4]},
                     {"branch", std::string(kPeople[i % 4]) + "/part-" + std::to_string(i)},
                     {"since", 1700000000 + i},
                     {"stage", kStages[i % 5]},
                     {"paths", paths},
                     {"joins_with", {id(i + 1)}},
                     {"goes_with",
                      {{{"id", id(i - 1)}, {"needs", true}, {"files", {paths[0]}}},
                       {{"id", id(i + 1)}, {"needed_by", true}, {"files", {paths[10]}}}}}};
        if (i % 5 == 1)
            part["ready"] = {{"via", "github"}, {"url", "https://example.test/pull/" + std::to_string(i)}};
        if (i % 5 == 2)
            part["joined"] = {{"by", "ann"}, {"into", "main"}, {"link", "https://example.test/pull/" + std::to_string(i)}};
        parts.push_back(part);
    }
    return parts;
}

// A part with 50 parts it goes with (and is joined with) and 200 paths, each
// path shared with one of them.
QList<ombrel::PartsTeam> bigDetail() {
    ombrel::PartsTeam team{QStringLiteral("big"), QStringLiteral("Big"), {}};
    ombrel::Part main;
    main.id = QStringLiteral("main");
    main.summary = QStringLiteral("The big part");
    main.username = QStringLiteral("ann");
    main.stage = QStringLiteral("ready");
    main.paths = QStringList();
    main.goesWith = QList<ombrel::GoesWith>();
    main.joinsWith = QStringList();
    for (int i = 0; i < 200; ++i)
        main.paths->append(QStringLiteral("src/dir%1/file%2.cpp").arg(QString::number(i / 10), QString::number(i)));
    for (int i = 0; i < 50; ++i) {
        ombrel::Part other;
        other.id = QStringLiteral("o") + QString::number(i);
        other.summary = QStringLiteral("Related part ") + QString::number(i);
        other.username = QStringLiteral("bob");
        other.stage = i % 2 ? QStringLiteral("ready") : QStringLiteral("building");
        team.parts.append(other);
        QStringList files;
        for (int p = i * 4; p < i * 4 + 4; ++p)
            files.append(main.paths->at(p));
        ombrel::GoesWith with;
        with.id = other.id;
        with.needs = true;
        with.files = files;
        main.goesWith->append(with);
        main.joinsWith->append(other.id);
    }
    team.parts.prepend(main);
    return {team};
}

int run(int argc, char** argv) {
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app = std::make_unique<QCoreApplication>(argc, argv);
    BenchPlace place;
    if (!place.start())
        return 1;
    const QString& state = place.state;
    const std::string& base = place.base;

    control(base, "people", Json::array({{{"username", "ann"}}, {{"username", "bob"}}, {{"username", "cy"}}}));
    for (int t = 1; t <= 5; ++t)
        control(base, "teams",
                {{"id", "team-" + std::to_string(t)},
                 {"label", "Team " + std::to_string(t)},
                 {"members", {"local", "ann", "bob", "cy"}},
                 {"parts", teamParts(t)}});
    const Json minted = control(base, "tokens", {{"user", "local"}});
    {
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        QFile auth(state + QStringLiteral("/auth.json"));
        if (!auth.open(QIODevice::WriteOnly))
            return 1;
        auth.write(QByteArray::fromStdString(crew::test::signedInRecord(minted, base, now + 3600).dump()));
    }

    qint64 hubPid = 0;
    int rc = 0;
    {
        ombrel::Store store;
        finish(store.hub().connect());
        const ombrel::HubAddress address = *store.hub().address();
        hubPid = address.pid.value_or(0);
        httplib::Client hub("127.0.0.1", int(address.port));
        hub.set_read_timeout(60);
        auto r = hub.Get("/parts", {{"Authorization", "Bearer " + address.token.toStdString()}});
        if (!r || r->status != 200) {
            std::fprintf(stderr, "GET /parts from the hub failed\n");
            rc = 1;
        }
        auto decoded = ombrel::decode<ombrel::PartsReply>(QByteArray::fromStdString(r ? r->body : std::string()));
        if (!decoded) {
            std::fprintf(stderr, "%s\n", decoded.error().message().toUtf8().constData());
            rc = 1;
        }
        QList<ombrel::PartsTeam> teams;
        qsizetype count = 0;
        if (decoded) {
            for (const ombrel::PartsTeam& team : decoded.value().david)
                if (!team.parts.isEmpty())
                    teams.append(team);
            for (const ombrel::PartsTeam& team : teams)
                count += team.parts.size();
        }
        store.setPeople(ombrel::People({QStringLiteral("ann"), QStringLiteral("bob"), QStringLiteral("cy")},
                                       QStringLiteral("local")));
        store.setParts(teams);
        store.setSelectedPart(QStringLiteral("t3-p50"));

        // Building the rows from the Store's parts, and the heap they hold.
        std::vector<double> buildMs;
        double held = 0;
        int rows = 0;
        for (int i = 0; i < 30; ++i) {
            const double before = heapMiB();
            QElapsedTimer t;
            t.start();
            auto model = std::make_unique<ombrel::PartsModel>(store);
            buildMs.push_back(double(t.nsecsElapsed()) / 1e6);
            held = heapMiB() - before;
            rows = model->rows()->count();
        }

        // A refresh in which one part's stage changed: the rows are rebuilt,
        // one row changes.
        auto walker = std::make_unique<ombrel::PartsModel>(store);
        std::vector<double> refreshMs;
        for (int i = 0; i < 30; ++i) {
            QList<ombrel::PartsTeam> next = store.parts();
            next[2].parts[10].stage = i % 2 ? QStringLiteral("ready") : QStringLiteral("joined");
            QElapsedTimer t;
            t.start();
            store.setParts(std::move(next));
            refreshMs.push_back(double(t.nsecsElapsed()) / 1e6);
        }

        // The arrow keys from nothing selected down over every part.
        store.setSelectedPart(std::nullopt);
        QElapsedTimer walk;
        walk.start();
        int steps = 0;
        for (std::optional<QString> last; steps < 2 * count; ++steps) {
            walker->step(1);
            if (store.selectedPart() == last)
                break;
            last = store.selectedPart();
        }
        const double walkMs = double(walk.nsecsElapsed()) / 1e6;

        // The same walk with no model listening: the Store's own share (the
        // step and the saved preference).
        walker.reset();
        store.setSelectedPart(std::nullopt);
        double bareMs = 0;
        {
            QElapsedTimer bare;
            bare.start();
            for (int i = 0; i < steps; ++i)
                store.stepPart(1);
            bareMs = double(bare.nsecsElapsed()) / 1e6;
        }

        // A detail with 50 related parts and 200 paths: everything the view
        // reads of it once.
        store.setParts(bigDetail());
        std::vector<double> detailMs;
        qsizetype related = 0, files = 0;
        for (int i = 0; i < 30; ++i) {
            QElapsedTimer t;
            t.start();
            ombrel::PartDetailModel detail(store);
            detail.setPart(QStringLiteral("main"));
            const QString head = detail.summary() + detail.owner() + detail.branch() + detail.started() +
                                 detail.askTitle() + detail.askTip();
            const QVariantMap card = detail.card();
            related = detail.related().size();
            files = detail.files().size();
            detailMs.push_back(double(t.nsecsElapsed()) / 1e6);
            if (head.isEmpty() || card.isEmpty())
                rc = 1;
        }

        std::printf("parts: %lld parts in %lld teams from the hub, %d rows\n", (long long)count,
                    (long long)teams.size(), rows);
        std::printf("| measure | value | aim |\n|---|---|---|\n");
        std::printf("| PartsModel build, median of 30 | %.2f ms | <= 15 ms |\n", median(buildMs));
        std::printf("| heap held by the built rows | %.2f MiB | |\n", held);
        std::printf("| refresh with one part changed, median of 30 | %.2f ms | <= 3 ms |\n", median(refreshMs));
        std::printf("| arrow-key walk over every part (%d steps) | %.2f ms (%.3f ms a step) | |\n", steps, walkMs,
                    walkMs / std::max(1, steps));
        std::printf("| the same walk with no model, the Store's own share | %.2f ms | |\n", bareMs);
        std::printf("| detail with %lld related parts and %lld paths, median of 30 | %.2f ms | <= 5 ms |\n",
                    (long long)related, (long long)files, median(detailMs));
        if (count != 500 || related != 50 || files != 200)
            rc = 1;
    }
    if (hubPid > 0)
        ::kill(pid_t(hubPid), SIGTERM);
    place.server.stop();
    ombrel::Hub::setInstallRoot(std::nullopt);
    return rc;
}

const ViewsBench kBench("parts", run);

}  // namespace
