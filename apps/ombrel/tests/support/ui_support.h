// What the views' tests share: a one-shot timer fired by hand, a message
// handler that collects every warning, so that a test fails on any QML
// warning, and the search for an item by name in a window.
#pragma once

#include "shell/root_model.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

#include <QTest>
#include <gtest/gtest.h>

QT_BEGIN_NAMESPACE
class QColor;
class QImage;
class QObject;
class QQuickItem;
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

namespace testing_support {

class HandTimer : public ombrel::OneShot {
public:
    int starts = 0;
    int lastMilliseconds = 0;
    bool running = false;

    void start(int milliseconds, std::function<void()> fire) override {
        ++starts;
        lastMilliseconds = milliseconds;
        running = true;
        fire_ = std::move(fire);
    }
    void stop() override {
        running = false;
        fire_ = nullptr;
    }
    // What the timer would do when its time came.
    void fire() {
        running = false;
        auto fire = std::move(fire_);
        fire_ = nullptr;
        if (fire)
            fire();
    }

private:
    std::function<void()> fire_;
};

// Collects warnings, criticals and fatals while it lives.
class WarningTrap {
public:
    WarningTrap();
    ~WarningTrap();
    const QStringList& warnings() const;
    void clear();
};

// By object name among the object's children, its visual children and
// those of any popup below it, to any depth; null when none has the name.
QObject* searchByName(QObject* root, const QString& name);

// The item of that name as a T, with a test failure when there is none.
template <class T = QQuickItem>
T* find(QObject* root, const char* name) {
    T* found = qobject_cast<T*>(searchByName(root, QString::fromUtf8(name)));
    EXPECT_TRUE(found) << "no " << name;
    return found;
}

// The `text` of the item of that name; empty when there is none.
inline QString textOf(QObject* root, const char* name) {
    QObject* item = find<QObject>(root, name);
    return item ? item->property("text").toString() : QString();
}

inline bool shown(QQuickItem* item) {
    return item && item->isVisible();
}

// Types the text into the window's focused item, a key at a time.
inline void type(QQuickWindow* window, const char* text) {
    for (const char* c = text; *c; ++c)
        QTest::keyClick(window, *c);
}

// The pixels of a grab of a window inside an item's box, told against the
// colour the item draws in (possibly translucent) over the background
// behind it: how many show that colour as it looks over the background,
// how many differ from the background at all, and how many lie further
// from the background than the colour could take them.
struct InkPixels {
    int inColour = 0;
    int painted = 0;
    int deeper = 0;
};
InkPixels inkPixels(const QImage& shot, const QQuickItem* item, const QColor& ink, const QColor& background);

}  // namespace testing_support
