// The app's entry with a hand on it, for the end-to-end update test: the
// same AppEntry the shipped program runs, which, once an update is on offer,
// opens the toolbar's update popover and presses "Install" with the mouse,
// as a user would. Everything after that is the app's own: the download,
// the staging, the swap script and the quit. The shipped app has no such
// hook; this program exists only in the build tree and in the test's copy
// of the install tree.
#include "app_entry.h"

#include <QApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

// By object name among the visual children, and the content of any popup.
// Each item is looked at once: the object that `Window.*` attaches to an
// item (the popover's host window, the style's combo box popup read it) is
// a child of that item whose `contentItem` is the window's content item, so
// following every child's content leads back to the root, and a search that
// kept no record of where it had been went round until the stack ran out.
QQuickItem* findItem(QQuickItem* root, const QString& name, QSet<QQuickItem*>& seen) {
    if (!root || seen.contains(root))
        return nullptr;
    seen.insert(root);
    if (root->objectName() == name)
        return root;
    QList<QQuickItem*> next = root->childItems();
    for (QObject* child : root->children()) {
        const QVariant content = child->property("contentItem");
        if (content.canConvert<QQuickItem*>())
            next.append(content.value<QQuickItem*>());
    }
    for (QQuickItem* child : next)
        if (QQuickItem* found = findItem(child, name, seen))
            return found;
    return nullptr;
}

QQuickItem* findItem(QQuickWindow* window, const QString& name) {
    QSet<QQuickItem*> seen;
    return findItem(window->contentItem(), name, seen);
}

// A click in the item's middle, once it is on screen.
bool press(QQuickWindow* window, const QString& name) {
    QQuickItem* item = findItem(window, name);
    if (!item || !item->isVisible() || item->width() <= 0)
        return false;
    QTest::mouseClick(window, Qt::LeftButton, {}, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
    std::fprintf(stderr, "update driver: pressed %s\n", qPrintable(name));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("ombrel"));
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ombrel::AppEntry entry({{}, false, false});
    if (!entry.load())
        return 1;
    // The button, then the popover's "Install"; tried until both are done.
    QTimer hand;
    int step = 0;
    QObject::connect(&hand, &QTimer::timeout, [&] {
        QQuickWindow* window = entry.window();
        if (!window || !entry.store().update())
            return;
        if (step == 0 && press(window, QStringLiteral("updateButton")))
            step = 1;
        else if (step == 1 && press(window, QStringLiteral("installButton")))
            step = 2;
        if (step == 2)
            hand.stop();
    });
    hand.start(200);
    return application.exec();
}
