// The Store's window preferences on real Qt windows (offscreen): only the
// main windows float, and the focused window is the key window.
#include "hub_process.h"
#include "qt_window_facts.h"
#include "store.h"

#include <QGuiApplication>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

TEST(QtWindows, OnlyMainWindowsStayOnTop) {
    testing_support::HubPlace place;
    std::vector<std::unique_ptr<QWindow>> windows;
    // The position in this list is what floating() takes: 0 and 1 are the main windows, 2 is
    // settings and 3 has no name.
    for (const char* name : {"main", "main-2", "settings", ""}) {
        windows.push_back(std::make_unique<QWindow>());
        windows.back()->setObjectName(QString::fromLatin1(name));
    }
    // Declared before the Store and after the windows, so it outlives the Store that holds its
    // address.
    ombrel::QtWindowFacts facts;
    QList<ombrel::Appearance> looks;
    facts.onAppearance = [&](ombrel::Appearance a) { looks.append(a); };
    ombrel::Store store(&facts);

    // Reads the flag from the window itself, so the test sees the effect on Qt and not a recorded
    // call.
    auto floating = [&](std::size_t i) { return windows[i]->flags().testFlag(Qt::WindowStaysOnTopHint); };
    store.setOnTop(true);
    EXPECT_TRUE(floating(0));
    EXPECT_TRUE(floating(1));
    EXPECT_FALSE(floating(2));
    EXPECT_FALSE(floating(3));
    store.setOnTop(false);
    EXPECT_FALSE(floating(0));
    EXPECT_FALSE(floating(1));

    store.setAppearance(ombrel::Appearance::light);
    EXPECT_EQ(looks, QList<ombrel::Appearance>{ombrel::Appearance::light});

    // The settings window is shown on purpose: the key window may be one that never floats.
    // Activation is asynchronous, hence the wait before asking.
    windows[2]->show();
    windows[2]->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(windows[2].get(), 5000));
    EXPECT_EQ(facts.keyWindow(), QStringLiteral("settings"));
    EXPECT_TRUE(facts.appActive());
}

}  // namespace

// A main of its own is needed because a QGuiApplication must exist before a QWindow is created,
// and the platform must be chosen before the application is constructed.
int main(int argc, char** argv) {
    // Listing the tests runs this too, without the test's environment.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
