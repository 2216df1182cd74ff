/*
 * Resolves three inherited values for an item: its own if set, else the one held by the nearest
 * ancestor that relink found, else a default. Changes in an ancestor arrive through the
 * connections relink makes and end in announce, which compares the values with those last
 * announced and signals only differences. A first set also makes the items below search again,
 * since they may now have a nearer source.
 */
#include "pieces/env.h"

#include <algorithm>

namespace ombrel {

Env::Env(QObject* owner) : QObject(owner), owner_(qobject_cast<QQuickItem*>(owner)) {
    slots_[compactKey].shown = false;
    slots_[compactKey].value = false;
    relink();
}

Env* Env::qmlAttachedProperties(QObject* owner) {
    return new Env(owner);
}

QVariant Env::value(Key key) const {
    const Slot& slot = slots_[key];
    if (slot.set) {
        if (key == compactKey)
            return slot.value;
        // The pointer inside slot.value would dangle once the item is destroyed; the QPointer
        // reads null instead.
        return QVariant::fromValue(slot.item.data());
    }
    if (slot.source)
        return slot.source->value(key);
    return key == compactKey ? QVariant(false) : QVariant::fromValue<QQuickItem*>(nullptr);
}

QQuickItem* Env::item(Key key) const {
    return value(key).value<QQuickItem*>();
}

void Env::set(Key key, const QVariant& value) {
    Slot& slot = slots_[key];
    const bool first = !slot.set;
    slot.set = true;
    slot.value = value;
    slot.item = value.value<QQuickItem*>();
    announce();
    // Items below that looked before this one set a value read it now.
    if (first && owner_)
        relinkBelow(owner_);
}

void Env::announce() {
    for (int key = 0; key < keyCount; ++key) {
        const QVariant now = value(Key(key));
        if (now == slots_[size_t(key)].shown)
            continue;
        // Stored before the signal, so a handler that sets a value and comes back here does not
        // announce this change again.
        slots_[size_t(key)].shown = now;
        changed(Key(key));
    }
}

void Env::changed(Key key) {
    switch (key) {
    case compactKey:
        Q_EMIT compactWindowChanged();
        break;
    case toolbarKey:
        Q_EMIT toolbarChanged();
        break;
    case rootViewKey:
        Q_EMIT rootViewChanged();
        break;
    case keyCount:
        break;
    }
}

void Env::relinkBelow(QQuickItem* item) {
    for (QQuickItem* child : item->childItems()) {
        if (auto* env = qobject_cast<Env*>(qmlAttachedPropertiesObject<Env>(child, false)))
            env->relink();
        relinkBelow(child);
    }
}

void Env::relink() {
    for (const auto& link : links_)
        disconnect(link);
    links_.clear();
    for (Slot& slot : slots_)
        slot.source = nullptr;
    if (owner_) {
        // Any item on the way up may be moved; each move can change a source.
        links_.append(connect(owner_, &QQuickItem::parentChanged, this, &Env::relink));
        for (QQuickItem* up = owner_->parentItem(); up; up = up->parentItem()) {
            if (auto* env = qobject_cast<Env*>(qmlAttachedPropertiesObject<Env>(up, false))) {
                bool source = false;
                // The walk goes upwards and a filled source is kept, so the nearest wins per key:
                // with compactWindow set on parent and grandparent but toolbar only on the
                // grandparent, the sources are parent and grandparent.
                for (size_t key = 0; key < slots_.size(); ++key)
                    if (!slots_[key].source && env->slots_[key].set) {
                        slots_[key].source = env;
                        source = true;
                    }
                // Any change of a source is read again; announce signals
                // only what differs.
                if (source)
                    for (const auto signal : {&Env::compactWindowChanged, &Env::toolbarChanged, &Env::rootViewChanged})
                        links_.append(connect(env, signal, this, &Env::announce));
            }
            // Once each key has a source, nothing higher can be nearer, so moves further up need
            // no watching.
            if (std::all_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return bool(slot.source); }))
                break;
            links_.append(connect(up, &QQuickItem::parentChanged, this, &Env::relink));
        }
    }
    announce();
}

}  // namespace ombrel

#include "moc_env.cpp"
