/*
 * Turns message, ticker and delivery records into the texts, colours and widths that QML binds to.
 * Incoming variants are unpacked by recordIn(), and one holding another type leaves the model
 * without a record instead of failing. BubbleModel derives its display values in recompute() when
 * the message or a display flag changes, while many other getters work out their answer when read.
 * Setters store first and emit changed() last, since bindings read the new state during the
 * signal. Models that give out colours pass the theme's own signal on, because those colours are
 * looked up at each read.
 */
#include "chats/bubble_models.h"

#include "pieces/theme.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QGuiApplication>

namespace ombrel {

QFont stampFont() {
    // 10.5 points of the platform's text style, on whole pixels, which the
    // scene graph's text renders without blur.
    QFont font = QGuiApplication::font();
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    return font;
}

// Measures in the same font that StampModel hands to QML. BubbleModel::stampRoom() and
// StampModel::width() both rely on it, so the room left in the bubble and the stamp's own width
// start from one number.
double stampTextWidth(const QString& time) {
    return QFontMetricsF(stampFont()).horizontalAdvance(time);
}

namespace {

template <class T>
std::optional<T> recordIn(const QVariant& value) {
    // canConvert alone would also accept a different type with a registered conversion; the second
    // test limits this to a variant that really holds a T.
    if (value.canConvert<T>() && value.metaType() == QMetaType::fromType<T>())
        return value.value<T>();
    return std::nullopt;
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

QString lastName(BubbleLast last) {
    switch (last) {
    case BubbleLast::fold: return QStringLiteral("fold");
    case BubbleLast::links: return QStringLiteral("links");
    case BubbleLast::summary: return QStringLiteral("summary");
    case BubbleLast::body: return QStringLiteral("body");
    case BubbleLast::text: break;
    }
    // Serves the text case and also a value outside the enum, so QML gets one of the five known
    // words.
    return QStringLiteral("text");
}

}  // namespace

BubbleModel::BubbleModel(QObject* parent) : QObject(parent) {
    connect(&Theme::instance(), &Theme::changed, this, &BubbleModel::changed);
}

// Has to run after a change to the message, mine_, plain_ or expanded_, because values_ depends on
// all four. Without a record values_ goes back to its defaults, so nothing of the previous message
// lingers.
void BubbleModel::recompute() {
    record_ = recordIn<Message>(message_);
    values_ = record_ ? bubbleValues(*record_, mine_, plain_, expanded_) : BubbleValues{};
    Q_EMIT changed();
}

// Does not compare with the old value, so writing the same message again recomputes and emits.
void BubbleModel::setMessage(const QVariant& value) {
    message_ = value;
    recompute();
}

void BubbleModel::setMine(bool value) {
    if (mine_ == value)
        return;
    mine_ = value;
    recompute();
}

void BubbleModel::setPlain(bool value) {
    if (plain_ == value)
        return;
    plain_ = value;
    recompute();
}

void BubbleModel::setExpanded(bool value) {
    if (expanded_ == value)
        return;
    expanded_ = value;
    recompute();
}

// The ticker is no input to bubbleValues(); only stampRoom() reads it, so a signal is enough and
// recompute() is not needed.
void BubbleModel::setTicker(const QVariant& value) {
    ticker_ = value;
    Q_EMIT changed();
}

QString BubbleModel::text() const {
    return record_ ? mainText(*record_, plain_) : QString();
}

QString BubbleModel::body() const {
    return record_ ? record_->body.value_or(QString()) : QString();
}

QString BubbleModel::summary() const {
    return record_ ? record_->summary : QString();
}

QString BubbleModel::foldText() const {
    return foldLabel(expanded_).text;
}

QString BubbleModel::foldSymbol() const {
    return foldLabel(expanded_).symbol;
}

// A missing record and a record without a kind label both give an empty text; the link and
// superseded getters below work the same way.
QString BubbleModel::kindText() const {
    const auto label = record_ ? kindLabel(*record_) : std::nullopt;
    return label ? label->text : QString();
}

QString BubbleModel::kindSymbol() const {
    const auto label = record_ ? kindLabel(*record_) : std::nullopt;
    return label ? label->symbol : QString();
}

QString BubbleModel::linkText() const {
    const auto label = record_ ? linkLabel(*record_) : std::nullopt;
    return label ? label->text : QString();
}

QString BubbleModel::linkSymbol() const {
    const auto label = record_ ? linkLabel(*record_) : std::nullopt;
    return label ? label->symbol : QString();
}

QString BubbleModel::supersededText() const {
    const auto label = record_ ? supersededLabel(*record_) : std::nullopt;
    return label ? label->text : QString();
}

QVariantList BubbleModel::links() const {
    QVariantList out;
    // Walks the links picked into values_, not those of the record, so the list agrees with the
    // other display values. The map keys are what QML reads, so renaming one means changing the
    // QML too.
    for (const Link& link : values_.links)
        out.append(QVariantMap{{QStringLiteral("where"), linkWhere(link)},
                               {QStringLiteral("title"), linkTitle(link)},
                               {QStringLiteral("url"), link.url}});
    return out;
}

QString BubbleModel::last() const {
    return lastName(values_.last);
}

QString BubbleModel::sender() const {
    return record_ ? record_->from : QString();
}

QString BubbleModel::headerName() const {
    // The ombrel:: prefix is needed: inside the class the plain name finds this member, which
    // hides the free function.
    return record_ ? ombrel::headerName(*record_, mine_).name : QString();
}

QString BubbleModel::headerSuffix() const {
    return record_ ? ombrel::headerName(*record_, mine_).suffix : QString();
}

int BubbleModel::headerShade() const {
    return values_.inPerson ? 0 : 1;
}

double BubbleModel::created() const {
    return record_ ? record_->created : 0;
}

double BubbleModel::stampRoom() const {
    // Formats the time exactly as StampModel::time() does. If the two drifted apart, the reserved
    // room would no longer fit the stamp drawn there. Without a message created() is 0 and that
    // moment is measured.
    const QString time = clock(created(), QLocale(), currentTimeZone());
    return ombrel::stampRoom(stampTextWidth(time), recordIn<Ticker>(ticker_).has_value());
}

QColor BubbleModel::background() const {
    return values_.onSage ? Theme::instance().accent() : Theme::instance().bubble();
}

QColor BubbleModel::inkAt(double alpha) const {
    return withAlpha(values_.onSage ? Theme::instance().onAccent() : Theme::instance().ink(), alpha);
}

StampModel::StampModel(QObject* parent) : QObject(parent) {
    connect(&Theme::instance(), &Theme::changed, this, &StampModel::changed);
}

void StampModel::setAt(double value) {
    if (at_ == value)
        return;
    at_ = value;
    Q_EMIT changed();
}

// Keeps the variant for QML to read back and the unpacked record for the getters; both are set
// before the signal, so they agree when bindings run.
void StampModel::setTicker(const QVariant& value) {
    ticker_ = value;
    record_ = recordIn<Ticker>(value);
    Q_EMIT changed();
}

void StampModel::setOnSage(bool value) {
    if (onSage_ == value)
        return;
    onSage_ = value;
    Q_EMIT changed();
}

QString StampModel::time() const {
    return clock(at_, QLocale(), currentTimeZone());
}

QString StampModel::help() const {
    return stampHelp(at_, record_, QLocale(), currentTimeZone());
}

QString StampModel::spoken() const {
    return stampSpoken(at_, record_, QLocale(), currentTimeZone());
}

// The words returned here are matched in QML and differ from the enum names: toggleList becomes
// "list", and nothing becomes the empty text.
QString StampModel::click() const {
    switch (stampClick(record_)) {
    case StampClick::retry: return QStringLiteral("retry");
    case StampClick::toggleList: return QStringLiteral("list");
    case StampClick::nothing: break;
    }
    return QString();
}

double StampModel::width() const {
    return stampWidth(stampTextWidth(time()), record_.has_value());
}

QColor StampModel::timeColor() const {
    return onSage_ ? withAlpha(Theme::instance().onAccent(), 0.55) : withAlpha(Theme::instance().ink(), 0.45);
}

TickGlyphModel::TickGlyphModel(QObject* parent) : QObject(parent) {
    connect(&Theme::instance(), &Theme::changed, this, &TickGlyphModel::changed);
}

void TickGlyphModel::setTick(int value) {
    // A number that is no tick draws as sent rather than as nothing.
    const Tick tick = tickFrom(value).value_or(Tick::sent);
    // Compares after the fallback, so an unknown number written while the mark is already sent
    // emits nothing.
    if (tick_ == tick)
        return;
    tick_ = tick;
    Q_EMIT changed();
}

void TickGlyphModel::setOnSage(bool value) {
    if (onSage_ == value)
        return;
    onSage_ = value;
    Q_EMIT changed();
}

QColor TickGlyphModel::color() const {
    const TickColor c = tickColor(tick_, onSage_);
    // A tick without a theme colour is drawn in the alert colour at full strength; its opacity is
    // not applied.
    if (!c.color)
        return Theme::instance().alert();
    return withAlpha(Theme::instance().color(*c.color), c.opacity);
}

DeliveryListModel::DeliveryListModel(QObject* parent) : QObject(parent) {}

// Keeps its own copy of the deliveries, which summary(), groups() and scrolls() share. A variant
// that is no Ticker empties the list.
void DeliveryListModel::setTicker(const QVariant& value) {
    ticker_ = value;
    const auto ticker = recordIn<Ticker>(value);
    deliveries_ = ticker ? ticker->deliveries : QList<Delivery>();
    Q_EMIT changed();
}

// Regroups on each read, so bindings should hold on to the result. The tick goes out as a plain
// number, and the count as text ready to show.
QVariantList DeliveryListModel::groups() const {
    QVariantList out;
    for (const DeliveryGroup& group : deliveryGroups(deliveries_)) {
        QVariantList rows;
        for (const Delivery& d : group.deliveries)
            rows.append(QVariantMap{{QStringLiteral("name"), d.name}, {QStringLiteral("detail"), deliveryDetail(d)}});
        out.append(QVariantMap{{QStringLiteral("tick"), int(group.tick)},
                               {QStringLiteral("title"), group.title},
                               {QStringLiteral("count"), QString::number(group.deliveries.size())},
                               {QStringLiteral("rows"), rows}});
    }
    return out;
}

DayLineModel::DayLineModel(QObject* parent)
    : QObject(parent), now_(double(QDateTime::currentMSecsSinceEpoch()) / 1000) {}

void DayLineModel::setAt(double value) {
    if (at_ == value)
        return;
    at_ = value;
    Q_EMIT changed();
}

void DayLineModel::setNow(double value) {
    if (now_ == value)
        return;
    now_ = value;
    Q_EMIT changed();
}

QString DayLineModel::text() const {
    return dayLabel(at_, now_, Calendar::current(), QLocale());
}

QString DayLineModel::help() const {
    return fullTime(at_, QLocale(), currentTimeZone());
}

ReplyOwnerPickerModel::ReplyOwnerPickerModel(QObject* parent) : QObject(parent) {}

void ReplyOwnerPickerModel::setChoices(const QStringList& value) {
    if (choices_ == value)
        return;
    choices_ = value;
    Q_EMIT changed();
}

void ReplyOwnerPickerModel::setOwner(const QString& value) {
    if (owner_ == value)
        return;
    owner_ = value;
    Q_EMIT changed();
}

QStringList ReplyOwnerPickerModel::texts() const {
    QStringList out;
    for (const OwnerEntry& entry : replyOwnerEntries(choices_))
        out.append(entry.text);
    return out;
}

// Entry 0 stands for no owner, so a choice sits one place after its index: with choices A and B,
// owner B is found at 1 and gives 2. An owner missing from the choices falls back to 0, though
// owner_ keeps its text.
int ReplyOwnerPickerModel::current() const {
    if (owner_.isEmpty())
        return 0;
    const qsizetype at = choices_.indexOf(owner_);
    return at < 0 ? 0 : int(at) + 1;
}

// Looks in the same entries that texts() lists, so a picked row and its value line up. An index of
// -1, as from a picker with no selection, gives the empty text.
QString ReplyOwnerPickerModel::valueAt(int index) const {
    const QList<OwnerEntry> entries = replyOwnerEntries(choices_);
    return index >= 0 && index < entries.size() ? entries[index].value : QString();
}

}  // namespace ombrel
