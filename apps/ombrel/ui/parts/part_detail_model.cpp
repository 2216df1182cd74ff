/*
 * Gives QML the texts, card and lists for one part, looked up anew in the Store on each read of a
 * plain text. The card and the two lists cost more, so they are built on first read and kept until
 * refresh() drops them. A change of the part id or of the Store's parts or people leads to
 * refresh(), whose changed signal makes the bindings read again. Actions go the other way, to the
 * Store or the link opener, and leave this model's own state alone.
 */
#include "parts/part_detail_model.h"

#include "chat_display.h"
#include "part_texts.h"
#include "pieces/link_opener.h"
#include "pieces/ombrel_ui.h"
#include "pieces/system_clock.h"
#include "store.h"
#include "text_rules.h"

#include <QDateTime>

namespace ombrel {

namespace {

// The detail reads the parts and the people; the selection makes a new one.
const std::vector<StoreViewModel::StoreSignal> kPartDetailFollows = {&Store::partsChanged, &Store::peopleChanged};


}  // namespace

// The base gets no signals to follow, because follow() connects them to refresh(), which has
// caches to drop first.
PartDetailModel::PartDetailModel(QObject* parent) : StoreViewModel({}, parent), now_(systemNow) {}

// An empty clock falls back to systemNow, so now_ can be called without a test.
PartDetailModel::PartDetailModel(Store& store, Clock now, QObject* parent)
    : StoreViewModel({}, store, parent), now_(now ? std::move(now) : Clock(systemNow)) {
    follow();
}

void PartDetailModel::follow() {
    if (!store_)
        return;
    for (StoreSignal signal : kPartDetailFollows)
        connect(store_.data(), signal, this, &PartDetailModel::refresh);
}

// Nothing is rebuilt here: the next read of card(), related() or files() does that. A new cached
// value must be reset here too, or it would outlive the data it came from.
void PartDetailModel::refresh() {
    card_.reset();
    related_.reset();
    files_.reset();
    Q_EMIT changed();
}

void PartDetailModel::setPart(const QString& value) {
    if (part_ == value)
        return;
    part_ = value;
    refresh();
}

// The pointer aims into the Store's own list, so callers use it within one call and keep none of
// it in a member. It is null without a Store, with an empty id, or when no team lists the id.
const PartsTeam* PartDetailModel::shownTeam() const {
    if (!store_ || part_.isEmpty())
        return nullptr;
    for (const PartsTeam& team : store_->parts())
        if (partOf(team.parts, part_))
            return &team;
    return nullptr;
}

// A non-null result also means store_ is set, which is why the getters below use store_->people()
// without testing it.
const Part* PartDetailModel::shown() const {
    const PartsTeam* team = shownTeam();
    return team ? partOf(team->parts, part_) : nullptr;
}

QString PartDetailModel::team() const {
    const PartsTeam* t = shownTeam();
    return t ? t->id : QString();
}

QString PartDetailModel::summary() const {
    const Part* p = shown();
    return p ? shownName(p->summary) : QString();
}

QString PartDetailModel::owner() const {
    const Part* p = shown();
    return p ? ownerText(*p, store_->people()) : QString();
}

QString PartDetailModel::ownerUser() const {
    const Part* p = shown();
    return p ? p->username.value_or(QString()) : QString();
}

QString PartDetailModel::branch() const {
    const Part* p = shown();
    return p ? p->branch.value_or(QString()) : QString();
}

QString PartDetailModel::started() const {
    const Part* p = shown();
    if (!p || !p->since)
        return {};
    // The clock is read on each call here, whereas the card keeps the time at which it was built
    // until the next refresh().
    return tr("started ") + ago(*p->since, now_());
}

// The part must be listed, belong to someone else and carry a user name that is not empty.
bool PartDetailModel::canAsk() const {
    const Part* p = shown();
    return p && !partIsMine(*p, store_->people()) && !p->username.value_or(QString()).isEmpty();
}

QString PartDetailModel::askTitle() const {
    // canAsk() has ruled out a missing part and a missing user name, so both dereferences have a
    // value. The conditional evaluates them only in that case.
    return canAsk() ? tr("Ask ") + *shown()->username + tr("'s AI") : QString();
}

QString PartDetailModel::askTip() const {
    return canAsk() ? tr("Write to ") + *shown()->username + tr("'s AI about this part") : QString();
}

QVariantMap PartDetailModel::card() const {
    // The optional tells "not built yet" from "built and empty", so a part that is not found is
    // not looked up again on every read.
    if (!card_)
        card_ = makeCard();
    return *card_;
}

QVariantList PartDetailModel::related() const {
    if (!related_)
        related_ = makeRelated();
    return *related_;
}

QVariantList PartDetailModel::files() const {
    if (!files_)
        files_ = makeFiles();
    return *files_;
}

QVariantMap PartDetailModel::makeCard() const {
    const PartsTeam* t = shownTeam();
    const Part* p = shown();
    if (!t || !p)
        return {};
    // The whole team's parts go in along with this one, since the card is worked out from the part
    // and its neighbours.
    const PlanCard c = planCard(*p, t->parts, store_->people(), now_());
    return {
        {QStringLiteral("kind"), c.kind},
        {QStringLiteral("title"), c.title},
        {QStringLiteral("symbol"), c.symbol},
        {QStringLiteral("sentences"), c.sentences},
        {QStringLiteral("started"), c.started},
        {QStringLiteral("pullRequest"), c.pullRequest},
        {QStringLiteral("readyLead"), c.readyLead},
        {QStringLiteral("hasPlace"), c.place.has_value()},
        {QStringLiteral("placeName"), c.place ? c.place->name : QString()},
        {QStringLiteral("placeUrl"), c.place ? c.place->url : QString()},
        {QStringLiteral("placeText"), c.place ? c.place->text : QString()},
    };
}

QVariantList PartDetailModel::makeRelated() const {
    const PartsTeam* t = shownTeam();
    const Part* p = shown();
    if (!t || !p)
        return {};
    const People& people = store_->people();
    QVariantList out;
    // A related id is looked up in the same team only. One that is not there still gets a row,
    // with its id and reason, found false and the other texts empty.
    for (const RelatedPart& r : relatedParts(*p, t->parts, people)) {
        const Part* other = partOf(t->parts, r.id);
        const StageBadge badge = other ? stageBadge(*other) : StageBadge();
        out.append(QVariantMap{
            {QStringLiteral("id"), r.id},
            {QStringLiteral("found"), other != nullptr},
            {QStringLiteral("summary"), other ? shownName(other->summary) : QString()},
            {QStringLiteral("owner"), other ? ownerText(*other, people) : QString()},
            {QStringLiteral("ownerUser"), other ? other->username.value_or(QString()) : QString()},
            {QStringLiteral("why"), r.why},
            {QStringLiteral("stage"), badge.title},
            {QStringLiteral("stageSymbol"), badge.symbol},
            {QStringLiteral("stageStrong"), badge.strong},
        });
    }
    return out;
}

QVariantList PartDetailModel::makeFiles() const {
    const PartsTeam* t = shownTeam();
    const Part* p = shown();
    // A part without a path list gives the same empty result as a part that is not found.
    if (!t || !p || !p->paths)
        return {};
    QVariantList out;
    out.reserve(p->paths->size());
    for (const QString& path : *p->paths)
        out.append(QVariantMap{{QStringLiteral("path"), path},
                               {QStringLiteral("also"), alsoChangedIn(*p, path, t->parts, store_->people())}});
    return out;
}

void PartDetailModel::ask() {
    const PartsTeam* t = shownTeam();
    const Part* p = shown();
    if (!t || !p)
        return;
    // A found team implies a Store. A missing user name is passed on as an empty string.
    store_->compose(t->id, p->username.value_or(QString()), p->summary);
}

void PartDetailModel::open(const QString& part) {
    // Only the Store's selection moves; part_ changes when setPart() is called.
    if (store_ && !part.isEmpty())
        store_->setSelectedPart(part);
}

bool PartDetailModel::openLink(const QString& text) {
    LinkOpener* opener = linkOpenerOf(this);
    return opener && opener->open(text);
}

void PartDetailModel::classBegin() {
    // Only the Store is taken here. Connecting waits for componentComplete(), as a second follow()
    // would connect refresh() twice and send changed twice per Store signal.
    store_ = storeOf(this);
}

void PartDetailModel::componentComplete() {
    if (!store_)
        store_ = storeOf(this);
    follow();
    // Drops whatever bindings cached during creation, possibly before the part id or the Store was
    // set.
    refresh();
}

}  // namespace ombrel

#include "moc_part_detail_model.cpp"
