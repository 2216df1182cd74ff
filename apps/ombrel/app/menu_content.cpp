/*
 * Derives the tray menu's texts, rows and enabled states from the Store on every call and keeps no
 * copy of them. Store signals are merged into one `changed`, after which a reader asks again; the
 * user's choices go out as signals, except the install, which calls the function given to
 * setInstaller().
 */
#include "menu_content.h"

namespace ombrel {

MenuContent::MenuContent(Store& store, QObject* parent) : QObject(parent), store_(store) {
    for (auto signal : {&Store::threadsChanged, &Store::updateChanged, &Store::updatingChanged})
        connect(&store_, signal, this, &MenuContent::changed);
}

void MenuContent::setInstaller(std::function<void()> install) {
    install_ = std::move(install);
    // Whether the install row is offered depends on this function too, not only on the Store.
    Q_EMIT changed();
}

QString MenuContent::countText(const std::optional<Threads>& threads) {
    const qint64 unseen = threads ? threads->unseen : 0;
    if (unseen == 1)
        return tr("1 new message");
    return tr("%1 new messages").arg(QString::number(unseen));
}

QString MenuContent::countText() const {
    return countText(store_.threads());
}

bool MenuContent::offersInstall() const {
    return install_ && store_.update().has_value();
}

QString MenuContent::installText() const {
    return store_.update() ? tr("Install Ombrel ") + store_.update()->version : QString();
}

bool MenuContent::installEnabled() const {
    // While an update is running the row stays in the menu, but disabled.
    return offersInstall() && !store_.updating();
}

QList<MenuContent::Item> MenuContent::items() const {
    using Kind = Item::Kind;
    QList<Item> list{
        {Kind::text, countText(), false, {}},
        {Kind::separator, {}, true, {}},
        {Kind::open, tr("Open Ombrel"), true, QKeySequence(Qt::CTRL | Qt::Key_O)},
    };
    if (offersInstall())
        list.append({Kind::install, installText(), installEnabled(), {}});
    list.append({Kind::separator, {}, true, {}});
    list.append({Kind::quit, tr("Quit Ombrel"), true, QKeySequence(Qt::CTRL | Qt::Key_Q)});
    return list;
}

void MenuContent::open() {
    Q_EMIT openRequested();
}

void MenuContent::install() {
    // Checked again at the click, since the state may have changed after the menu was built; it
    // also keeps an empty function from being called, which would throw.
    if (installEnabled())
        install_();
}

void MenuContent::quit() {
    Q_EMIT quitRequested();
}

}  // namespace ombrel

#include "moc_menu_content.cpp"
