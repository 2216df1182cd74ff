// The app's views as one QML module, "Ombrel", compiled into this library.
#pragma once

class QObject;
class QQmlEngine;

namespace ombrel {

class QtWindowFacts;
class Store;

// Makes the module and its C++ types known to the engine and hands the views
// the Store, which must outlive the engine's views; with the window facts,
// the look the Store applies reaches the theme. The engine fetches nothing
// from any host (LocalOnlyNetwork): call this before it loads anything. Then
// the main window loads from qrc:/Ombrel/Main.qml.
void registerOmbrelUi(QQmlEngine& engine, Store& store, QtWindowFacts* facts = nullptr);

// The Store of the engine an object was created by; none (and a warning)
// outside QML or before registerOmbrelUi.
Store* storeOf(const QObject* object);

}  // namespace ombrel
