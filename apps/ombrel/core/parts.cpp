/*
 * Reads the team's part records from JSON and derives from them the list order, where a part
 * stands and why two parts go together. PartsReply, PartsTeam and Part decode from the outside in,
 * each handing nested records to their own decode. The rules then work on those records alone:
 * ordered() and plan() compare stage texts through hasStage, and plan() also looks up the stages
 * of the other parts in the join.
 */
#include "parts.h"

#include "field_hash.h"
#include "json_decode.h"

#include <algorithm>

namespace ombrel {

Ready Ready::decode(const json::Object& o) {
    return {o.required<QString>("via"), o.optional<double>("at"), o.optional<QString>("url"),
            o.optional<QString>("title"), o.optional<QString>("where")};
}

Joined Joined::decode(const json::Object& o) {
    return {o.optional<QString>("by"), o.optional<double>("at"), o.optional<QString>("into"),
            o.optional<QString>("link")};
}

Joining Joining::decode(const json::Object& o) {
    return {o.required<QString>("by"), o.optional<double>("at"), o.optional<QString>("into")};
}

GoesWith GoesWith::decode(const json::Object& o) {
    return {o.required<QString>("id"), o.optional<bool>("needs"), o.optional<bool>("needed_by"),
            o.optional<QStringList>("files")};
}

Part Part::decode(const json::Object& o) {
    // The values are matched by position, and many neighbours share a type, so two swapped lines
    // could still compile and fill the wrong fields.
    return {o.required<QString>("id"),
            o.optional<QString>("username"),
            o.required<QString>("summary"),
            o.optional<QString>("branch"),
            o.optional<QStringList>("paths"),
            o.optional<double>("since"),
            o.optional<QString>("stage"),
            o.optional<bool>("yours"),
            o.optional<Ready>("ready"),
            o.optional<Joined>("joined"),
            o.optional<QList<GoesWith>>("goes_with"),
            o.optional<QStringList>("joins_with"),
            o.optional<Joining>("joining"),
            o.optional<QStringList>("waits_for")};
}

PartsTeam PartsTeam::decode(const json::Object& o) {
    return {o.required<QString>("id"), o.required<QString>("label"), o.required<QList<Part>>("parts")};
}

PartsReply PartsReply::decode(const json::Object& o) {
    return {o.required<QList<PartsTeam>>("david")};
}

namespace {
bool hasStage(const Part& part, QLatin1StringView stage) {
    // An absent stage equals none of the names, so such a part falls into the default case of each
    // rule below.
    return part.stage && *part.stage == stage;
}
}  // namespace

QList<Part> PartsTeam::ordered() const {
    const auto group = [](const Part& p) {
        if (hasStage(p, QLatin1StringView("ready")))
            return 0;
        if (hasStage(p, QLatin1StringView("joined")))
            return 2;
        // Every part neither ready nor joined sits in the middle, with an unknown or absent stage
        // too.
        return 1;
    };
    QList<Part> out = parts;
    // Stability keeps the received order inside a group: building, joined, ready, building becomes
    // ready, the two building parts as they came, then joined.
    std::stable_sort(out.begin(), out.end(), [&](const Part& a, const Part& b) { return group(a) < group(b); });
    return out;
}

PartPlan plan(const Part& of, const QList<Part>& in) {
    // Comes first so that a join record still present on a joined part no longer counts.
    if (hasStage(of, QLatin1StringView("joined")))
        return {PartPlan::Joined{}};
    // Comes before the ready test, as a ready part with a join under way would otherwise be
    // reported as waiting or ready.
    if (of.joining)
        return {PartPlan::Joining{of.joining->by, of.joining->into}};
    if (hasStage(of, QLatin1StringView("ready"))) {
        if (of.joinsWith && !of.joinsWith->isEmpty()) {
            QStringList building;
            for (const QString& id : *of.joinsWith) {
                const auto other =
                    std::find_if(in.begin(), in.end(), [&](const Part& p) { return p.id == id; });
                // Only a listed part whose stage is exactly "building" holds the group up; an id
                // missing from the team or a part without a stage does not.
                if (other != in.end() && hasStage(*other, QLatin1StringView("building")))
                    building.append(id);
            }
            if (building.isEmpty())
                return {PartPlan::GroupReady{}};
            return {PartPlan::WaitingOnGroup{building}};
        }
        // Reached only without join partners; the ready record then tells a bundle from a pull
        // request, and without a record it counts as a pull request.
        if (of.ready && of.ready->via == QLatin1StringView("kelvra"))
            return {PartPlan::BundleAlone{}};
        return {PartPlan::OwnPullRequest{}};
    }
    // The default for every other stage; an empty list means it waits for nothing.
    return {PartPlan::Building{of.waitsFor.value_or(QStringList())}};
}

QString reason(const GoesWith& goesWith) {
    // Collects one phrase per known link: needs plus the one file a.cpp gives "This part builds on
    // it, and both change a.cpp". Several files are given as a number only.
    QStringList phrases;
    if (goesWith.needs.value_or(false))
        phrases.append(QStringLiteral("this part builds on it"));
    if (goesWith.neededBy.value_or(false))
        phrases.append(QStringLiteral("builds on this part"));
    const QStringList files = goesWith.files.value_or(QStringList());
    if (files.size() == 1)
        phrases.append(QStringLiteral("both change ") + files.first());
    else if (files.size() > 1)
        phrases.append(QStringLiteral("both change %1 of the same files").arg(files.size()));
    QString text = phrases.join(QStringLiteral(", and "));
    // No phrase at all leaves the text empty, where index 0 would be out of range.
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

size_t qHash(const Ready& v, size_t seed) {
    return hashFields(seed, v.via, v.at, v.url, v.title, v.where);
}
size_t qHash(const Joined& v, size_t seed) {
    return hashFields(seed, v.by, v.at, v.into, v.link);
}
size_t qHash(const Joining& v, size_t seed) {
    return hashFields(seed, v.by, v.at, v.into);
}
size_t qHash(const GoesWith& v, size_t seed) {
    return hashFields(seed, v.id, v.needs, v.neededBy, v.files);
}
size_t qHash(const Part& v, size_t seed) {
    // Takes in the same fourteen fields that decode fills; a new field belongs in both.
    return hashFields(seed, v.id, v.username, v.summary, v.branch, v.paths, v.since, v.stage, v.yours, v.ready,
                      v.joined, v.goesWith, v.joinsWith, v.joining, v.waitsFor);
}

}  // namespace ombrel
