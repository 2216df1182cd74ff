// The yardstick of the app's start: the smallest Qt Quick window of the
// main window's size, which prints when its first frame is on screen.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    const auto began = std::chrono::steady_clock::now();
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { visible: true; width: 820; height: 560; color: \"white\" }");
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().value(0));
    if (!window)
        return 1;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [began] {
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - began;
            std::fprintf(stderr, "trivial: first frame after %.1f ms\n", took.count());
            std::fflush(stderr);
        },
        Qt::SingleShotConnection);
    return app.exec();
}
