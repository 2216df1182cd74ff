// The main of the tests that run the app's entry in their own process on a
// desktop of their own: this process makes the desktop (Xvfb, a private
// D-Bus and, with OMBREL_X_TRAY, trayer as the tray host) and runs the
// tests in a child of its own on it, with the software scene graph.
#include "x_session.h"

#include <QApplication>
#include <QProcess>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("OMBREL_TEST_DESKTOP")) {
        QCoreApplication app(argc, argv);
        const QStringList arguments = app.arguments();
        if (arguments.contains(QStringLiteral("--gtest_list_tests"))) {
            ::testing::InitGoogleTest(&argc, argv);
            return RUN_ALL_TESTS();
        }
        testing_support::XSession x;
        if (!x.start(OMBREL_X_TRAY))
            return 1;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        x.enter(env);
        env.insert(QStringLiteral("OMBREL_TEST_DESKTOP"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        QProcess tests;
        tests.setProcessEnvironment(env);
        tests.setProcessChannelMode(QProcess::ForwardedChannels);
        tests.start(arguments.first(), arguments.mid(1));
        tests.waitForFinished(-1);
        return tests.exitStatus() == QProcess::NormalExit ? tests.exitCode() : 1;
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
