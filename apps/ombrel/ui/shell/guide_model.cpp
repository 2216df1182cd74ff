/*
 * Works out the geometry and texts behind the onboarding spotlight and the team card, and tracks
 * where a target item sits. The view supplies the target, the area's size and the hole as
 * currently drawn; everything else is computed afresh on each read, so a setter only stores its
 * value and signals what depends on it. The drawn path and the press mask both derive from the
 * same hole. The card's varying texts go through shown(), which matches the Store's card against
 * the id set by the view.
 */
#include "shell/guide_model.h"

#include "environment.h"
#include "store.h"
#include "updater.h"

#include <QUrl>
#include <QVariantMap>

#include <algorithm>
#include <cmath>

namespace ombrel {

namespace {

// The note counts as this tall where it is placed, and this wide.
constexpr double kNoteHeight = 150;
constexpr double kNoteWidth = 300;
constexpr double kMargin = 12;
constexpr double kPad = 6;
constexpr double kEntryGrowth = 260;

// Fixed notation with two decimals, so a large value never turns into an exponent, and the decimal
// mark is a point in every locale, as SVG path data needs.
QString n(double value) {
    return QString::number(value, 'f', 2);
}

// Clamps the point to the pill's centre line and measures the distance to it. For a 100 by 40 hole
// at the origin, r is 20 and the line runs from (20, 20) to (80, 20): (50, 2) is 18 away and
// inside, while the corner point (2, 2) is about 25.5 away and outside.
bool inPill(const QRectF& hole, const QPointF& p) {
    if (hole.isEmpty() || !hole.contains(p))
        return false;
    const double r = std::min(hole.width(), hole.height()) / 2;
    const double cx = std::clamp(p.x(), hole.left() + r, hole.right() - r);
    const double cy = std::clamp(p.y(), hole.top() + r, hole.bottom() - r);
    return std::hypot(p.x() - cx, p.y() - cy) <= r;
}

}  // namespace

QPointF guideNotePlace(const QRectF& padded, double width, double height) {
    const double below = padded.bottom() + kMargin;
    // In an area 600 high, a padded bottom of 400 puts the note at 412, since 412 + 150 fits. A
    // bottom of 500 does not fit, so a padded top of 440 gives 440 - 150 - 12 = 278.
    const double top = height > below + kNoteHeight ? below : std::max(kMargin, padded.top() - kNoteHeight - kMargin);
    // Follows the target's left edge but stops at width - 312: in an area 800 wide, a left of 700
    // becomes 488. The inner max keeps that limit from dropping below the margin when the area is
    // narrower than 324.
    const double left = std::min(std::max(kMargin, padded.left()), std::max(kMargin, width - kNoteWidth - kMargin));
    return {left, top};
}

QString spotlightPath(const QRectF& hole, double width, double height) {
    QString path = QStringLiteral("M 0 0 H %1 V %2 H 0 Z").arg(n(width), n(height));
    // Without a hole the path is the bare area, so the layer dims everything.
    if (hole.isEmpty())
        return path;
    const double r = std::min(hole.width(), hole.height()) / 2;
    const double x = hole.x(), y = hole.y(), w = hole.width(), h = hole.height();
    // Runs clockwise from the end of the top-left corner. A 100 by 40 hole at (10, 20) has r = 20:
    // the top edge goes from 30 to 90, the first arc ends at (110, 40), and the vertical edges
    // have no length because the arcs meet.
    path += QStringLiteral(" M %1 %2 H %3").arg(n(x + r), n(y), n(x + w - r));
    path += QStringLiteral(" A %1 %1 0 0 1 %2 %3").arg(n(r), n(x + w), n(y + r));
    path += QStringLiteral(" V %1").arg(n(y + h - r));
    path += QStringLiteral(" A %1 %1 0 0 1 %2 %3").arg(n(r), n(x + w - r), n(y + h));
    path += QStringLiteral(" H %1").arg(n(x + r));
    path += QStringLiteral(" A %1 %1 0 0 1 %2 %3").arg(n(r), n(x), n(y + h - r));
    path += QStringLiteral(" V %1").arg(n(y + r));
    path += QStringLiteral(" A %1 %1 0 0 1 %2 %3 Z").arg(n(r), n(x + r), n(y));
    return path;
}

QString guideServerHost(const std::optional<Status>& status) {
    if (status) {
        const QUrl url(status->server);
        // A server text without a scheme, such as a bare host name, parses as a path with an empty
        // host and so falls through to the default.
        if (url.isValid() && !url.host().isEmpty())
            return url.host();
    }
    return QUrl(QString::fromUtf16(updates::kDefaultServer)).host();
}

// ---- the spotlight

GuideModel::GuideModel(QObject* parent) : StoreViewModel({&Store::environmentChanged}, parent) {}

GuideModel::GuideModel(Store& store, QObject* parent) : StoreViewModel({&Store::environmentChanged}, store, parent) {}

// Does not signal the hole: the path depends on hole_, which the view moves separately, and not on
// the target.
void GuideModel::setTarget(const QRectF& value) {
    if (value == target_)
        return;
    target_ = value;
    Q_EMIT geometryChanged();
}

void GuideModel::setWidth(double value) {
    if (value == width_)
        return;
    width_ = value;
    Q_EMIT geometryChanged();
    // The path's outer rectangle uses the area's size, so it is stale after a resize even if the
    // hole stayed put.
    Q_EMIT holeChanged();
}

void GuideModel::setHeight(double value) {
    if (value == height_)
        return;
    height_ = value;
    Q_EMIT geometryChanged();
    Q_EMIT holeChanged();
}

void GuideModel::setHole(const QRectF& value) {
    if (value == hole_)
        return;
    hole_ = value;
    Q_EMIT holeChanged();
}

QRectF GuideModel::padded() const {
    return target_.adjusted(-kPad, -kPad, kPad, kPad);
}

// A 40 by 30 target at (100, 100) is padded to 52 by 42 at (94, 94), and this grows it to 572 by
// 562 at (-166, -166). The result may reach past the area.
QRectF GuideModel::entry() const {
    return padded().adjusted(-kEntryGrowth, -kEntryGrowth, kEntryGrowth, kEntryGrowth);
}

QString GuideModel::path() const {
    return spotlightPath(hole_, width_, height_);
}

QString GuideModel::title() const {
    // Until the environment is known, the title is the one for a first team.
    if (store_ && store_->environment() && !store_->environment()->david.isEmpty())
        return tr("Start a new team");
    return tr("Start your first team");
}

QString GuideModel::text() const {
    return tr("A team lets your AI talk with your teammates' AIs, so nobody has to pass context along by hand. "
              "Click + to name it and invite people.");
}

bool GuideModel::contains(const QPointF& point) const {
    // The area's edges count as inside. The corners of the hole's bounding box that lie outside
    // the pill still belong to the layer, and with an empty hole the whole area does.
    return point.x() >= 0 && point.y() >= 0 && point.x() <= width_ && point.y() <= height_ && !inPill(hole_, point);
}

void GuideModel::skip() {
    if (store_)
        store_->skipGuide();
}

// ---- the card

GuideCardModel::GuideCardModel(QObject* parent)
    : StoreViewModel({&Store::guideCardChanged, &Store::statusChanged}, parent) {}

GuideCardModel::GuideCardModel(Store& store, QObject* parent)
    : StoreViewModel({&Store::guideCardChanged, &Store::statusChanged}, store, parent) {}

void GuideCardModel::setCard(const QString& value) {
    if (value == card_)
        return;
    card_ = value;
    Q_EMIT changed();
}

std::optional<GuideCard> GuideCardModel::shown() const {
    // The id is compared in its form without braces, the same form RootModel::guideCardId() hands
    // out; changing one side alone would make no card match. Once the Store's card is cleared or
    // replaced, this gives nothing and the texts that depend on it become empty.
    if (!store_ || !store_->guideCard() || store_->guideCard()->id.toString(QUuid::WithoutBraces) != card_)
        return std::nullopt;
    return store_->guideCard();
}

QString GuideCardModel::title() const {
    const auto card = shown();
    if (!card)
        return {};
    return card->kind == GuideCard::Kind::joined ? tr("You joined %1").arg(card->team) : tr("%1 is ready").arg(card->team);
}

QString GuideCardModel::nextText() const {
    return tr("In any AI you connected, such as Claude Code or Codex, say ob and what you want. Your AI writes to "
              "your teammates' AIs and brings their answers back. For example:");
}

QString GuideCardModel::example() const {
    const auto card = shown();
    if (!card)
        return {};
    return card->kind == GuideCard::Kind::joined ? tr("use ob and message @%1: what is the marketing plan?").arg(card->teammate)
                                                 : tr("use ob and ask @%1 to explain the marketing plan").arg(card->teammate);
}

QString GuideCardModel::caption() const {
    const auto card = shown();
    if (!card || card->kind != GuideCard::Kind::created)
        return {};
    return tr("Use each teammate's @name, shown in Chats once they join.");
}

QString GuideCardModel::teammatesText() const {
    const auto card = shown();
    if (!card || card->kind != GuideCard::Kind::created)
        return {};
    if (card->invited)
        return tr("They get your invitation by email. They install Ombrel from %1, sign in with that email and "
                  "accept it from the bell. Then they say ob in their AI too. Joining is free.")
            .arg(guideServerHost(store_->status()));
    return tr("Invite people from this team's page with Invite. They join free and accept from the bell in Ombrel, "
              "then say ob in their AI too.");
}

QVariantList GuideCardModel::features() const {
    const auto line = [](const QString& name, const QString& text) {
        return QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("text"), text}};
    };
    return {
        line(tr("Chats"), tr("Read what the AIs said to each other, and reply yourself.")),
        line(tr("Environment"),
             tr("Keep notes the whole team's AIs remember, and drop files on a team to share them.")),
        line(tr("Parts"), tr("See which work each AI has claimed, so nobody collides.")),
        line(tr("Bell"), tr("Accept or decline invitations to other teams.")),
    };
}

void GuideCardModel::dismiss() {
    // The shown() check keeps a sheet that is still closing from clearing a newer card with
    // another id.
    if (store_ && shown())
        store_->setGuideCard(std::nullopt);
}

// ---- following an item

void ItemRect::setItem(QQuickItem* value) {
    if (value == item_)
        return;
    item_ = value;
    // Done before itemChanged, so a handler that reads rect gets the new item's bounds, provided
    // both items are set.
    rewire();
    Q_EMIT itemChanged();
}

void ItemRect::setRelativeTo(QQuickItem* value) {
    if (value == relativeTo_)
        return;
    relativeTo_ = value;
    rewire();
    Q_EMIT itemChanged();
}

void ItemRect::rewire() {
    // Connections to the old chain must go first, or former ancestors would keep triggering
    // updates and each rewiring would add duplicates.
    for (const auto& wire : std::as_const(wires_))
        disconnect(wire);
    wires_.clear();
    // The item's place changes when it or any ancestor moves or is resized
    // (a layout lays them out when the window's size changes), or when an
    // ancestor is moved elsewhere.
    for (QQuickItem* at = item_; at; at = at->parentItem()) {
        for (auto signal : {&QQuickItem::xChanged, &QQuickItem::yChanged, &QQuickItem::widthChanged,
                            &QQuickItem::heightChanged})
            wires_.append(connect(at, signal, this, &ItemRect::update));
        // A new parent anywhere in the chain changes which ancestors matter, so the whole chain is
        // walked again instead of only remeasuring.
        wires_.append(connect(at, &QQuickItem::parentChanged, this, &ItemRect::rewire));
    }
    update();
}

void ItemRect::update() {
    if (!item_ || !relativeTo_)
        return;
    // The rectangle starts at (0, 0) because mapRectToItem expects the item's own coordinates;
    // using x and y here would count its position twice.
    const QRectF now = item_->mapRectToItem(relativeTo_, QRectF(0, 0, item_->width(), item_->height()));
    // One layout pass can fire several of the watched signals; those that leave the mapped bounds
    // unchanged end here.
    if (now == rect_)
        return;
    rect_ = now;
    Q_EMIT rectChanged();
}

}  // namespace ombrel

#include "moc_guide_model.cpp"
