// The parts of work of each team (GET /parts), and what the parts pane derives
// from them: a part's plan, the display order and why two parts go together.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace ombrel {

namespace json {
class Object;
}

// How a part was made ready.
struct Ready {
    QString via;  // "github", "kelvra", ...
    std::optional<double> at;
    std::optional<QString> url;
    std::optional<QString> title;
    std::optional<QString> where;

    bool operator==(const Ready&) const = default;
    static Ready decode(const json::Object& o);
};

// A finished join; every field may be missing.
struct Joined {
    std::optional<QString> by;
    std::optional<double> at;
    std::optional<QString> into;
    std::optional<QString> link;

    bool operator==(const Joined&) const = default;
    static Joined decode(const json::Object& o);
};

// A join under way.
struct Joining {
    QString by;
    std::optional<double> at;
    std::optional<QString> into;

    bool operator==(const Joining&) const = default;
    static Joining decode(const json::Object& o);
};

// Another part that goes in together with this one.
struct GoesWith {
    QString id;
    std::optional<bool> needs;     // this part builds on the other
    std::optional<bool> neededBy;  // the other part builds on this one
    std::optional<QStringList> files;

    bool operator==(const GoesWith&) const = default;
    static GoesWith decode(const json::Object& o);
};

struct Part {
    QString id;
    std::optional<QString> username;
    QString summary;
    std::optional<QString> branch;
    std::optional<QStringList> paths;
    std::optional<double> since;
    std::optional<QString> stage;  // "building", "ready", "joined", or any other text
    std::optional<bool> yours;
    std::optional<Ready> ready;
    std::optional<Joined> joined;
    std::optional<QList<GoesWith>> goesWith;
    std::optional<QStringList> joinsWith;
    std::optional<Joining> joining;
    std::optional<QStringList> waitsFor;

    const QString& identity() const { return id; }
    bool operator==(const Part&) const = default;
    static Part decode(const json::Object& o);
};

struct PartsTeam {
    QString id;
    QString label;
    QList<Part> parts;

    const QString& identity() const { return id; }
    // Ready parts first, then those of any other stage or none, then the
    // joined ones; each group in the order of the reply.
    QList<Part> ordered() const;

    static PartsTeam decode(const json::Object& o);
};

// GET /parts.
struct PartsReply {
    QList<PartsTeam> david;

    static PartsReply decode(const json::Object& o);
};

// What a part still waits for and how it will go in.
struct PartPlan {
    struct Building {
        QStringList waitingFor;
        bool operator==(const Building&) const = default;
    };
    struct Joining {
        QString by;
        std::optional<QString> into;
        bool operator==(const Joining&) const = default;
    };
    struct WaitingOnGroup {
        QStringList building;
        bool operator==(const WaitingOnGroup&) const = default;
    };
    struct GroupReady {
        bool operator==(const GroupReady&) const = default;
    };
    struct OwnPullRequest {
        bool operator==(const OwnPullRequest&) const = default;
    };
    struct BundleAlone {
        bool operator==(const BundleAlone&) const = default;
    };
    struct Joined {
        bool operator==(const Joined&) const = default;
    };

    std::variant<Building, Joining, WaitingOnGroup, GroupReady, OwnPullRequest, BundleAlone, Joined> value;

    bool operator==(const PartPlan&) const = default;
};

// The plan of a part among the parts of its team.
PartPlan plan(const Part& of, const QList<Part>& in);

// Why two parts go together, as one sentence; empty when nothing is known.
QString reason(const GoesWith& goesWith);

size_t qHash(const Ready& v, size_t seed = 0);
size_t qHash(const Joined& v, size_t seed = 0);
size_t qHash(const Joining& v, size_t seed = 0);
size_t qHash(const GoesWith& v, size_t seed = 0);
size_t qHash(const Part& v, size_t seed = 0);

}  // namespace ombrel
