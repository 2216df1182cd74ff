#include "pieces/ombrel_ui.h"

#include "pieces/local_only_network.h"
#include "qt_window_facts.h"
#include "store.h"
#include "pieces/theme.h"

#include <QQmlEngine>

#include <mutex>

// Made by qt_add_qml_module: registers the module's C++ types. A static
// library has no plugin to load, so it is called by hand.
void qml_register_types_Ombrel();

namespace ombrel {

namespace {
constexpr const char* storeKey = "ombrelStore";
}

void registerOmbrelUi(QQmlEngine& engine, Store& store, QtWindowFacts* facts) {
    static std::once_flag types;
    std::call_once(types, [] {
        qml_register_types_Ombrel();
        qmlRegisterSingletonType<Theme>("Ombrel", 1, 0, "Theme", [](QQmlEngine*, QJSEngine*) -> QObject* {
            Theme* theme = &Theme::instance();
            QQmlEngine::setObjectOwnership(theme, QQmlEngine::CppOwnership);
            return theme;
        });
    });
    // Before anything loads: the engine makes its network access managers
    // through the factory from its first fetch on.
    engine.setNetworkAccessManagerFactory(&LocalOnlyNetwork::instance());
    engine.setProperty(storeKey, QVariant::fromValue<QObject*>(&store));
    engine.addImportPath(QStringLiteral("qrc:/"));
    Theme::instance().follow(store);
    if (facts)
        facts->onAppearance = [](Appearance appearance) { Theme::instance().setChoice(appearance); };
}

Store* storeOf(const QObject* object) {
    const QQmlEngine* engine = object ? qmlEngine(object) : nullptr;
    Store* store = engine ? qobject_cast<Store*>(engine->property(storeKey).value<QObject*>()) : nullptr;
    if (!store)
        qWarning("%s: no Store in this engine; registerOmbrelUi gives it", object ? object->metaObject()->className() : "?");
    return store;
}

}  // namespace ombrel
