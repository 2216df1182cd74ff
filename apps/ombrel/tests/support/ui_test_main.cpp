// The views' tests run in a GUI application as the app does: Fusion style,
// the software scene graph, offscreen unless a display is asked for.
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // The desktop portal the tests talk to is their own, on a private bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // The scene graph frees the textures of a window's items on the next
    // frame of any window; the items of the last window are gone only after
    // its frames, so one more frame frees them before the process ends.
    {
        QQuickWindow last;
        last.show();
        (void)QTest::qWaitForWindowExposed(&last);
        QTest::qWait(50);
    }
    return result;
}
