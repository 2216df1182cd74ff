/*
 * Ties a file chooser to a QML engine through a dynamic property, so that code holding only an
 * object can find it through that object's engine.
 */
#include "pieces/file_chooser.h"

#include <QQmlEngine>

namespace ombrel {

namespace {
constexpr const char* chooserKey = "ombrelFileChooser";
}

void useFileChooser(QQmlEngine& engine, FileChooser& chooser) {
    // Stored as void* from a FileChooser*, the exact type the lookup casts back to.
    engine.setProperty(chooserKey, QVariant::fromValue(static_cast<void*>(&chooser)));
}

FileChooser* fileChooserOf(const QObject* object) {
    const QQmlEngine* engine = object ? qobject_cast<const QQmlEngine*>(object) : nullptr;
    if (!engine && object)
        engine = qmlEngine(object);
    auto* chooser = engine ? static_cast<FileChooser*>(engine->property(chooserKey).value<void*>()) : nullptr;
    if (!chooser)
        qWarning("%s: no file chooser in this engine; useFileChooser gives it",
                 object ? object->metaObject()->className() : "?");
    return chooser;
}

}  // namespace ombrel
