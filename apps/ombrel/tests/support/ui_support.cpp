/*
 * Gives the views' tests three tools: a trap for Qt messages, a search by object name and a count
 * of pixels by colour. The trap's list and the handler it replaced are static, since a Qt message
 * handler is a plain function with no object of its own; so one WarningTrap may live at a time.
 * The search and the pixel count keep no state between calls.
 */
#include "ui_support.h"

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>

#include <cstdlib>

namespace testing_support {

namespace {

QStringList& collected() {
    static QStringList list;
    return list;
}

QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

// Qt's animation timer says this when a window goes while one of its
// animations (a scroll bar's fade) is still running on a slow machine; it is
// Qt's own bookkeeping, not a fault of a view.
bool isQtTimerChatter(const QString& message) {
    return message == QLatin1String("QUnifiedTimer::stopAnimationDriver: driver is not running");
}

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Debug and info messages are not kept; every other type is, save the one timer message.
    if (type != QtDebugMsg && type != QtInfoMsg && !isQtTimerChatter(message))
        collected().append(message);
    // Kept messages are passed on too, so the trap hides nothing from the earlier handler.
    if (previous())
        previous()(type, context, message);
}

}  // namespace

WarningTrap::WarningTrap() {
    collected().clear();
    previous() = qInstallMessageHandler(collect);
}

WarningTrap::~WarningTrap() {
    qInstallMessageHandler(previous());
}

void WarningTrap::clear() {
    collected().clear();
}

const QStringList& WarningTrap::warnings() const {
    return collected();
}

namespace {

// Depth first, and the first match wins. An object can be reached by several ways, as a child, a
// visual child and a contentItem, so `seen` stops repeated visits and endless loops.
QObject* search(QObject* root, const QString& name, QSet<QObject*>& seen) {
    if (!root || seen.contains(root))
        return nullptr;
    seen.insert(root);
    if (root->objectName() == name)
        return root;
    // The QObject parent and the visual parent of an item may differ, so both kinds of children
    // are followed.
    QList<QObject*> next = root->children();
    if (auto* item = qobject_cast<QQuickItem*>(root))
        for (QQuickItem* child : item->childItems())
            next.append(child);
    if (auto* window = qobject_cast<QQuickWindow*>(root))
        next.append(window->contentItem());
    // A popup is not an item, so its parts are reached by property. An object without such a
    // property gives an invalid QVariant, which does not convert.
    for (const char* part : {"contentItem", "background", "footer", "header"}) {
        const QVariant value = root->property(part);
        if (value.canConvert<QQuickItem*>())
            next.append(value.value<QQuickItem*>());
    }
    for (QObject* child : next)
        if (QObject* found = search(child, name, seen))
            return found;
    return nullptr;
}

}  // namespace

QObject* searchByName(QObject* root, const QString& name) {
    QSet<QObject*> seen;
    return search(root, name, seen);
}

InkPixels inkPixels(const QImage& shot, const QQuickItem* item, const QColor& ink, const QColor& background) {
    InkPixels counts;
    if (!item)
        return counts;
    const double alpha = ink.alphaF();
    const auto over = [&](int inkChannel, int backChannel) {
        // Ink 0 at alpha 0.4 over background 200 is expected to look like 120.
        return qRound(inkChannel * alpha + backChannel * (1 - alpha));
    };
    const int want[] = {over(ink.red(), background.red()), over(ink.green(), background.green()),
                        over(ink.blue(), background.blue())};
    const int back[] = {background.red(), background.green(), background.blue()};
    const double ratio = shot.devicePixelRatio();
    // Its box as it stands in the window, turned or not.
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    // The item is measured in logical units and the shot in device pixels: at ratio 2, x 10 and
    // width 30 become 20 and 60. Cutting to the shot keeps pixelColor in range, and an empty box
    // runs no loop.
    const QRect box = QRectF(scene.topLeft() * ratio, scene.size() * ratio).toAlignedRect().intersected(shot.rect());
    // Antialiasing and the rounding of two blends stay within a few levels.
    constexpr int slack = 6;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            const QColor pixel = shot.pixelColor(x, y);
            const int got[] = {pixel.red(), pixel.green(), pixel.blue()};
            bool same = true, near = true, deeper = false;
            for (int i = 0; i < 3; ++i) {
                // All three channels must be close for `same` and `near`, while one channel is
                // enough for `deeper`.
                same = same && std::abs(got[i] - back[i]) <= 2;
                near = near && std::abs(got[i] - want[i]) <= slack;
                // Past the colour, on the far side from the background.
                const int reach = want[i] - back[i];
                // With background 200 and expected 120, reach is -80, so a channel counts as
                // deeper when moved is under -86, that is below 114.
                const int moved = got[i] - back[i];
                deeper = deeper || (reach >= 0 ? moved > reach + slack : moved < reach - slack);
            }
            counts.painted += !same;
            // Pixels that pass for background are left out, even where the ink is nearly the
            // background's colour.
            counts.inColour += near && !same;
            counts.deeper += deeper;
        }
    return counts;
}

}  // namespace testing_support
