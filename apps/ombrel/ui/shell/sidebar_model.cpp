/*
 * Keeps one fold per Store and combines it with each model's narrow-window flag to decide what the
 * list, its popover and the button do. A model takes its Store in attach(), from the constructor
 * or from componentComplete(); until then it counts as unfolded. A change to the fold goes through
 * SidebarFold, whose signal makes the attached models send their own.
 */
#include "shell/sidebar_model.h"

#include "pieces/ombrel_ui.h"
#include "store.h"

namespace ombrel {

namespace {
constexpr const char* foldKey = "sidebarFolded";
}

SidebarFold& SidebarFold::of(Store& store) {
    // The fold is found as the Store's direct child, so no second one is made and the Store
    // deletes it.
    if (auto* fold = store.findChild<SidebarFold*>(QString(), Qt::FindDirectChildrenOnly))
        return *fold;
    return *new SidebarFold(store);
}

SidebarFold::SidebarFold(Store& store)
    : QObject(&store), store_(store), folded_(store.preferences().boolean(foldKey).value_or(false)) {}

void SidebarFold::setFolded(bool value) {
    // Written even when the fold is unchanged, so a missing preference gets a value too.
    store_.preferences().set(foldKey, value);
    if (value == folded_)
        return;
    folded_ = value;
    Q_EMIT foldedChanged();
}

SidebarModel::SidebarModel(QObject* parent) : QObject(parent) {}

SidebarModel::SidebarModel(Store& store, QObject* parent) : QObject(parent) {
    attach(store);
}

void SidebarModel::componentComplete() {
    if (Store* store = storeOf(this))
        attach(*store);
}

void SidebarModel::attach(Store& store) {
    const bool before = folded();
    fold_ = &SidebarFold::of(store);
    connect(fold_, &SidebarFold::foldedChanged, this, [this] {
        Q_EMIT foldedChanged();
        Q_EMIT listInlineChanged();
        Q_EMIT labelChanged();
    });
    // Bindings may have read the unfolded default before the Store came; a saved fold must reach
    // them now.
    if (folded() != before) {
        Q_EMIT foldedChanged();
        Q_EMIT listInlineChanged();
        Q_EMIT labelChanged();
    }
}

bool SidebarModel::folded() const {
    return fold_ && fold_->folded();
}

void SidebarModel::setCompact(bool value) {
    if (value == compact_)
        return;
    compact_ = value;
    Q_EMIT compactChanged();
    Q_EMIT listInlineChanged();
    Q_EMIT labelChanged();
    if (!compact_)
        setShowingList(false);
}

void SidebarModel::setListName(const QString& value) {
    if (value == listName_)
        return;
    listName_ = value;
    Q_EMIT labelChanged();
}

void SidebarModel::setSelection(const QString& value) {
    // A null text (no selection) and an empty id differ.
    if (value == selection_ && value.isNull() == selection_.isNull())
        return;
    selection_ = value;
    Q_EMIT selectionChanged();
    setShowingList(false);
}

void SidebarModel::setShowingList(bool value) {
    if (value == showingList_)
        return;
    showingList_ = value;
    Q_EMIT showingListChanged();
}

// A list named "Chats" gives "Show chats" in a narrow window.
QString SidebarModel::label() const {
    if (compact_)
        return tr("Show %1").arg(listName_.toLower());
    return folded() ? tr("Show sidebar") : tr("Hide sidebar");
}

void SidebarModel::toggle() {
    if (compact_)
        setShowingList(!showingList_);
    else if (fold_)
        fold_->setFolded(!fold_->folded());
}

}  // namespace ombrel

#include "moc_sidebar_model.cpp"
