// Saves an X window of $DISPLAY as a PNG, the whole screen when no window
// is named: scripts/run-app.sh saves the app's window with it when it runs
// the app on Xvfb.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: ombrel_screenshot <file.png> [window id]\n");
        return 2;
    }
    WId window = 0;
    if (argc == 3) {
        char* end = nullptr;
        window = std::strtoul(argv[2], &end, 0);
        if (!*argv[2] || *end || !window) {
            std::fprintf(stderr, "ombrel_screenshot: not a window id: %s\n", argv[2]);
            return 2;
        }
    }
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(window);
    return !shot.isNull() && shot.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
