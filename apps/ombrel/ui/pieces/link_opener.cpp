/*
 * Checks a link or a file path and hands what passes to the opener stored on the QML engine. QML
 * calls `Links`, which finds that opener through its parent, the engine, and the opener checks the
 * text again before `openTarget` runs.
 */
#include "pieces/link_opener.h"

#include "link_rule.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QQmlEngine>

namespace ombrel {

namespace {
constexpr const char* openerKey = "ombrelLinkOpener";
}

bool LinkOpener::open(const QString& text) {
    const std::optional<QUrl> target = linkTarget(text);
    if (!target)
        return false;
    openTarget(*target);
    return true;
}

bool LinkOpener::openFolderOf(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path))
        return false;
    // The file itself need not exist: "/home/a/x.zip" opens "/home/a".
    openTarget(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    return true;
}

void SystemLinkOpener::openTarget(const QUrl& url) {
    QDesktopServices::openUrl(url);
}

void useLinkOpener(QQmlEngine& engine, LinkOpener& opener) {
    // The engine keeps a bare pointer and takes no ownership. The cast to `LinkOpener*` before
    // `void*` matters, because the reader casts back to exactly that type.
    engine.setProperty(openerKey, QVariant::fromValue(static_cast<void*>(&opener)));
}

LinkOpener* linkOpenerOf(const QObject* object) {
    // `Links` passes the engine itself, for which `qmlEngine` would find no creating engine.
    const QQmlEngine* engine = object ? qobject_cast<const QQmlEngine*>(object) : nullptr;
    if (!engine && object)
        engine = qmlEngine(object);
    auto* opener = engine ? static_cast<LinkOpener*>(engine->property(openerKey).value<void*>()) : nullptr;
    if (!opener)
        qWarning("%s: no link opener in this engine; useLinkOpener gives it",
                 object ? object->metaObject()->className() : "?");
    return opener;
}

Links* Links::create(QQmlEngine* engine, QJSEngine*) {
    return new Links(engine);
}

bool Links::open(const QString& text) const {
    if (!opens(text))
        return false;
    LinkOpener* opener = linkOpenerOf(parent());
    return opener && opener->open(text);
}

bool Links::opens(const QString& text) {
    return linkTarget(text).has_value();
}

}  // namespace ombrel

#include "moc_link_opener.cpp"
