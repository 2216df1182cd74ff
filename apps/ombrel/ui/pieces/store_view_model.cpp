/*
 * Both ways to a Store, handed over in C++ or looked up once QML completes the component, end in
 * `attach`, which links each followed signal to `changed`.
 */
#include "pieces/store_view_model.h"

#include "pieces/ombrel_ui.h"
#include "store.h"

namespace ombrel {

StoreViewModel::StoreViewModel(std::vector<StoreSignal> follows, QObject* parent)
    : QObject(parent), follows_(std::move(follows)) {}

StoreViewModel::StoreViewModel(std::vector<StoreSignal> follows, Store& store, QObject* parent)
    : StoreViewModel(std::move(follows), parent) {
    attach(store);
}

void StoreViewModel::componentComplete() {
    if (Store* store = storeOf(this))
        attach(*store);
}

void StoreViewModel::attach(Store& store) {
    store_ = &store;
    for (StoreSignal signal : follows_)
        connect(&store, signal, this, &StoreViewModel::changed);
    // Values read before the Store came are out of date.
    Q_EMIT changed();
}

}  // namespace ombrel

#include "moc_store_view_model.cpp"
