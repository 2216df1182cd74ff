/*
 * Turns part records into the texts of the parts pane. For a card, planCard asks plan() where the
 * part stands and hands the outcome to one of four builders, which read further details from the
 * part's own records. References to other parts go through partOf, whose and named, which look ids
 * up in the team's list and still give a text for an id it lacks. Nothing here keeps state; the
 * time comes in as an argument.
 */
#include "part_texts.h"

#include "chat_display.h"
#include "link_rule.h"
#include "text_rules.h"

namespace ombrel {

namespace {

QString s(const char* text) {
    return QString::fromUtf8(text);
}

bool ownedByMe(const Part& part, const People& people) {
    // Either sign is enough: a part without the mark is still the user's when its name matches.
    return part.yours.value_or(false) || people.isMe(part.username.value_or(QString()));
}

// "Your AI" for the user's own part, else "ana's AI".
QString ownerPhrase(const Part& part, const People& people) {
    if (partIsMine(part, people))
        return s("Your AI");
    return shownName(part.username.value_or(QString())) + s("'s AI");
}

QString joinedList(const QStringList& items, const QString& last) {
    if (items.isEmpty())
        return {};
    if (items.size() == 1)
        return items.first();
    // The items before the last are joined with commas, then the last follows its own separator:
    // a, b, c with " and " gives "a, b and c".
    return items.mid(0, items.size() - 1).join(s(", ")) + last + items.last();
}

PlanCard building(const Part& part, const QList<Part>& team, const People& people, const QStringList& waitingFor) {
    PlanCard card;
    card.kind = s("building");
    // The same test picks title, symbol and the second sentence, so a card titled "Waiting" also
    // says what it waits for.
    card.title = waitingFor.isEmpty() ? s("Building") : s("Waiting");
    card.symbol = waitingFor.isEmpty() ? s("hammer") : s("hourglass");
    card.sentences.append(ownerPhrase(part, people) + s(" is building this on ") +
                          part.branch.value_or(s("its branch")) +
                          s(". When it is done, it marks the part ready."));
    if (!waitingFor.isEmpty())
        card.sentences.append(s("It builds on ") + named(team, waitingFor, people) +
                              s(", so it waits for that to be ready first."));
    return card;
}

PlanCard joining(const Part& part, const People& people, const PartPlan::Joining& join, double now) {
    PlanCard card;
    card.kind = s("joining");
    card.title = s("Joining");
    card.symbol = s("arrow.triangle.merge");
    // An absent or empty list counts 0 and leaves the group phrase out, so the sentence runs
    // straight on to the target.
    const qsizetype count = part.joinsWith ? part.joinsWith->size() : 0;
    QString group;
    if (count == 1)
        group = s(" with the part it goes in with");
    else if (count >= 2)
        group = s(" with the ") + QString::number(count) + s(" parts it goes in with");
    const QString target = join.into ? s(" into ") + *join.into : QString();
    // The AI named is that of whoever runs the join, which need not be the part's owner.
    const QString joiner = people.isMe(join.by) ? s("Your AI") : join.by + s("'s AI");
    card.sentences.append(joiner + s(" is joining it") + group + target +
                          s(": it merges them, runs the tests and opens one pull request for you to review."));
    // The start time is read from the part's record, since the plan's Joining carries just who
    // joins and into what.
    if (part.joining && part.joining->at)
        card.started = s("Started ") + ago(*part.joining->at, now);
    return card;
}

PlanCard joined(const Part& part, const People& people, double now) {
    PlanCard card;
    card.kind = s("joined");
    card.title = s("Joined");
    card.symbol = s("checkmark.circle");
    // The stage alone can make a part joined; without a record there is no name, target or time to
    // tell.
    if (!part.joined) {
        card.sentences.append(s("This part is in the team's code."));
        return card;
    }
    const Joined& j = *part.joined;
    // Each piece is optional and adds its own words: by "ana" and into "main" without a time gives
    // "ana joined it into main."
    QString who = s("Someone");
    if (j.by)
        who = people.isMe(*j.by) ? s("You") : *j.by;
    QString sentence = who + s(" joined it");
    if (j.into)
        sentence += s(" into ") + *j.into;
    if (j.at)
        sentence += s(", ") + ago(*j.at, now);
    card.sentences.append(sentence + s("."));
    // Written by a teammate's AI: only an address the link rule accepts
    // becomes a button.
    if (j.link && linkTarget(*j.link))
        card.pullRequest = *j.link;
    return card;
}

PlanCard ready(const Part& part, const QList<Part>& team, const People& people, const PartPlan& plan) {
    PlanCard card;
    card.kind = s("ready");
    card.title = s("Ready");
    card.symbol = s("flag.checkered");
    // A part can have the ready stage without a ready record; the card then has its sentence but
    // no lead-in or place.
    if (part.ready) {
        card.readyLead = ownerPhrase(part, people) + s(" finished it and put it");
        card.place = placeText(*part.ready);
    }
    // The plan here is one of the four ready outcomes, as planCard has taken out the others; the
    // last branch stands for OwnPullRequest.
    if (const auto* group = std::get_if<PartPlan::WaitingOnGroup>(&plan.value))
        card.sentences.append(s("It goes in with ") + named(team, group->building, people) +
                              s(", still being built. The AI whose part is ready last joins them all, so there is "
                                "nothing to do here."));
    else if (std::holds_alternative<PartPlan::GroupReady>(plan.value))
        card.sentences.append(s("Every part it goes in with is ready. The AI whose part was ready last joins them "
                                "next, and you review the one pull request."));
    else if (std::holds_alternative<PartPlan::BundleAlone>(plan.value))
        card.sentences.append(s("Nothing else on the team goes with it. It is a bundle, so the AIs agree in a "
                                "conversation which one brings it into the code."));
    else
        card.sentences.append(s("Nothing else on the team goes with it, so its pull request is how it goes in. No "
                                "join is needed."));
    return card;
}

}  // namespace

bool partIsMine(const Part& part, const People& people) {
    return ownedByMe(part, people);
}

QString ownerText(const Part& part, const People& people) {
    const QString name = part.username.value_or(QString());
    // Tested before ownership, so a part marked as the user's but without a name stays empty and
    // does not read "You".
    if (name.isEmpty())
        return {};
    return ownedByMe(part, people) ? s("You") : shownName(name);
}

StageBadge stageBadge(const Part& part) {
    const QString stage = part.stage.value_or(QString());
    // Keeps the order of plan(): joined beats a join record, and a join record beats ready. Change
    // both together, or badge and card will disagree.
    if (part.joining && stage != s("joined"))
        return {s("Joining"), s("arrow.triangle.merge"), true};
    if (stage == s("ready"))
        return {s("Ready"), {}, true};
    if (stage == s("joined"))
        return {s("Joined"), s("checkmark"), false};
    // Every other stage ends up here, an absent or unknown one too, and the waiting list alone
    // tells "Waiting" from "Building".
    if (part.waitsFor && !part.waitsFor->isEmpty())
        return {s("Waiting"), {}, false};
    return {s("Building"), {}, false};
}

QString goesInWithHelp(qsizetype count) {
    if (count == 1)
        return s("Goes in with 1 other part");
    return s("Goes in with ") + QString::number(count) + s(" other parts");
}

const Part* partOf(const QList<Part>& team, const QString& id) {
    for (const Part& p : team)
        if (p.id == id)
            return &p;
    return nullptr;
}

QString whose(const QList<Part>& team, const QString& id, const People& people) {
    const Part* found = partOf(team, id);
    if (!found)
        return s("another part");
    if (ownedByMe(*found, people))
        return s("your part");
    return shownName(found->username.value_or(QString())) + s("'s part");
}

QString named(const QList<Part>& team, const QStringList& ids, const People& people) {
    QStringList items;
    items.reserve(ids.size());
    for (const QString& id : ids) {
        QString item = whose(team, id, people);
        // An id the team lacks gets no summary: one own part shown as Login and one unknown id
        // give: your part "Login" and another part.
        if (const Part* found = partOf(team, id))
            item += s(" \"") + shownName(found->summary) + s("\"");
        items.append(item);
    }
    return joinedList(items, s(" and "));
}

PlaceText placeText(const Ready& ready) {
    PlaceText place;
    // The record's own place name wins; via is consulted only without one.
    if (ready.where)
        place.name = *ready.where;
    else
        place.name = ready.via == s("github") ? s("On GitHub") : s("In Kelvra");
    // An empty name has no first character to read, so at(0) must not be reached.
    if (!place.name.isEmpty()) {
        // The first character may be two UTF-16 units.
        const qsizetype first = place.name.at(0).isHighSurrogate() && place.name.size() > 1 ? 2 : 1;
        // Only the first character changes: "On GitHub" becomes "on GitHub", with the later
        // capitals kept.
        place.name = place.name.left(first).toLower() + place.name.mid(first);
    }
    // Exactly one of url and text is filled, which is how a caller tells a button from plain text.
    // For a bundle without a usable address the text is fixed and does not use the name.
    if (ready.url && linkTarget(*ready.url))
        place.url = *ready.url;
    else
        place.text = ready.via == s("kelvra") ? s("in Kelvra as a bundle.") : place.name + s(".");
    return place;
}

PlanCard planCard(const Part& part, const QList<Part>& team, const People& people, double now) {
    const PartPlan p = plan(part, team);
    if (const auto* b = std::get_if<PartPlan::Building>(&p.value))
        return building(part, team, people, b->waitingFor);
    if (const auto* j = std::get_if<PartPlan::Joining>(&p.value))
        return joining(part, people, *j, now);
    if (std::holds_alternative<PartPlan::Joined>(p.value))
        return joined(part, people, now);
    // What remains are the four ready outcomes, which ready() tells apart itself.
    return ready(part, team, people, p);
}

QList<RelatedPart> relatedParts(const Part& part, const QList<Part>& team, const People& people) {
    QList<RelatedPart> out;
    const QList<GoesWith> goes = part.goesWith.value_or(QList<GoesWith>());
    for (const GoesWith& g : goes)
        out.append({g.id, reason(g)});
    for (const QString& id : part.joinsWith.value_or(QStringList())) {
        bool listed = false;
        for (const GoesWith& g : goes)
            listed = listed || g.id == id;
        // The id already has an entry with its own reason; a second one would show the part twice.
        if (listed)
            continue;
        // Stands when no direct link leads to the id. Say this part goes with B and joins with B
        // and C: if B's own entries list C, C reads "Through" and whose part B is, otherwise it
        // keeps this text.
        QString why = s("In the same join");
        for (const GoesWith& g : goes) {
            const Part* through = partOf(team, g.id);
            // A linked part the team does not list, or one without entries, cannot explain the
            // connection.
            if (!through || !through->goesWith)
                continue;
            bool holds = false;
            for (const GoesWith& theirs : *through->goesWith)
                holds = holds || theirs.id == id;
            if (holds) {
                why = s("Through ") + whose(team, g.id, people);
                // The first link that lists the id gives the reason; later ones are not looked at.
                break;
            }
        }
        out.append({id, why});
    }
    return out;
}

QString alsoChangedIn(const Part& part, const QString& path, const QList<Part>& team, const People& people) {
    QStringList names;
    for (const GoesWith& g : part.goesWith.value_or(QList<GoesWith>()))
        if (g.files && g.files->contains(path))
            names.append(whose(team, g.id, people));
    if (names.isEmpty())
        return {};
    // Uses " and " between all names, without commas. Two parts of the same person give the same
    // phrase twice.
    return s("also changed in ") + names.join(s(" and "));
}

}  // namespace ombrel
