/*
 * Turns one team file or one transfer into the texts and flags its row shows, and carries out the
 * row's actions. Setters store a record and signal only on a real change; the getters keep no
 * results but work them out from the record, the user's name and the clock at each read. A
 * download or delete goes through a question flag first where one is needed, then to the Store.
 * The transfer row needs no Store: it hands a saved file's path to its ShowInFolder.
 */
#include "environment/file_row_models.h"

#include "environment/place_values.h"
#include "file_rules.h"
#include "pieces/icons.h"
#include "pieces/link_opener.h"
#include "pieces/system_clock.h"
#include "store.h"

#include <QDateTime>
#include <QHash>

namespace ombrel {

namespace {

// A row's texts change with the user's name (the environment's `me`, else
// the threads', which reaches the people's), and ages with each reload. Not
// with every thread-list change: a long file list would redo its rows for
// each one.
const std::vector<StoreViewModel::StoreSignal> kFileRowFollows = {&Store::environmentChanged, &Store::peopleChanged};

}  // namespace

// Only the part after the last slash counts. "a/b.tar.gz" gives the base "b.tar.gz" and the key
// ".tar.gz", so the lookup is made once, for "file.tar.gz". ".bashrc" has its only dot at 0 and is
// looked up whole, outside the cache.
QString cachedFileIconName(const QString& fileName) {
    const QString base = fileName.mid(fileName.lastIndexOf(u'/') + 1);
    const qsizetype dot = base.indexOf(u'.');
    // No dot, or only a leading one: no extension, whatever the rest says.
    if (dot < 0 || base.lastIndexOf(u'.') == 0)
        return fileIconName(base);
    // Read on the main thread only, by the views.
    static QHash<QString, QString> known;
    const QString key = base.mid(dot);
    auto found = known.constFind(key);
    if (found == known.constEnd())
        found = known.insert(key, fileIconName(QStringLiteral("file") + key));
    return *found;
}

// ---- FileRowModel

FileRowModel::FileRowModel(QObject* parent) : StoreViewModel(kFileRowFollows, parent), now_(systemNow) {}

// An empty Clock is replaced here because the getters call now_ unchecked, and calling an empty
// std::function throws.
FileRowModel::FileRowModel(Store& store, Clock now, QObject* parent)
    : StoreViewModel(kFileRowFollows, store, parent), now_(now ? std::move(now) : Clock(systemNow)) {}

// A variant that holds no TeamFile resets the row to a default record instead of keeping the old
// file.
void FileRowModel::setFile(const QVariant& file) {
    setFile(file.canConvert<TeamFile>() ? file.value<TeamFile>() : TeamFile());
}

void FileRowModel::setFile(const TeamFile& file) {
    if (file == file_)
        return;
    file_ = file;
    Q_EMIT changed();
}

void FileRowModel::setTeam(const QString& team) {
    if (team == team_)
        return;
    team_ = team;
    Q_EMIT changed();
}

void FileRowModel::setManages(bool manages) {
    if (manages == manages_)
        return;
    manages_ = manages;
    Q_EMIT changed();
}

QString FileRowModel::me() const {
    return store_ ? store_->me() : QString();
}

QString FileRowModel::size() const {
    return fileMeta(file_, me(), now_()).size;
}

// Tests that a sharer is present, not that the name has text: a present but empty name still
// counts.
bool FileRowModel::fromShown() const {
    return file_.by.has_value();
}

QString FileRowModel::from() const {
    return fileMeta(file_, me(), now_()).from.value_or(QString());
}

QString FileRowModel::sharer() const {
    return file_.by.value_or(QString());
}

QString FileRowModel::age() const {
    return fileMeta(file_, me(), now_()).age;
}

QString FileRowModel::keeping() const {
    return fileMeta(file_, me(), now_()).keeping;
}

QString FileRowModel::note() const {
    return fileNoteLine(file_);
}

bool FileRowModel::mine() const {
    return fileIsMine(file_, me());
}

bool FileRowModel::deletable() const {
    return fileDeletable(file_, me(), manages_);
}

void FileRowModel::setTaking(bool taking) {
    if (taking == taking_)
        return;
    taking_ = taking;
    Q_EMIT changed();
}

void FileRowModel::setDeleting(bool deleting) {
    if (deleting == deleting_)
        return;
    deleting_ = deleting;
    Q_EMIT changed();
}

// Either opens the question and stops, or fetches at once. After the question, confirmDownload()
// fetches without asking downloadAsks() again.
void FileRowModel::download() {
    if (downloadAsks(file_, me())) {
        setTaking(true);
        return;
    }
    fetch();
}

void FileRowModel::confirmDownload() {
    setTaking(false);
    fetch();
}

void FileRowModel::askDelete() {
    setDeleting(true);
}

void FileRowModel::confirmDelete() {
    setDeleting(false);
    if (store_ && !file_.id.isEmpty())
        store_->deleteFile(file_);
}

// A record without an id cannot be requested, so nothing is sent. The download is handed over
// before the Store is told to watch transfers.
void FileRowModel::fetch() {
    if (!store_ || file_.id.isEmpty())
        return;
    store_->download(file_, team_);
    store_->watchTransfers();
}

// ---- TransferRowModel

TransferRowModel::TransferRowModel(QObject* parent)
    : QObject(parent), shower_(QDBusConnection::sessionBus(), nullptr, this) {}

void TransferRowModel::setTransfer(const QVariant& transfer) {
    setTransfer(transfer.canConvert<Transfer>() ? transfer.value<Transfer>() : Transfer());
}

void TransferRowModel::setTransfer(const Transfer& transfer) {
    if (transfer == transfer_)
        return;
    transfer_ = transfer;
    Q_EMIT changed();
}

QString TransferRowModel::verb() const {
    return transferVerb(transfer_);
}

bool TransferRowModel::running() const {
    return transferRunning(transfer_);
}

double TransferRowModel::progress() const {
    return transferProgress(transfer_);
}

QString TransferRowModel::amount() const {
    return transferAmount(transfer_);
}

QString TransferRowModel::error() const {
    return transferError(transfer_);
}

bool TransferRowModel::showsInFolder() const {
    return transferShowsInFolder(transfer_);
}

// QML can call this at any time, so the condition is tested again. The path is dereferenced below
// on the strength of that test: transferShowsInFolder() must be true only when a path is set.
void TransferRowModel::showInFolder() {
    if (!showsInFolder())
        return;
    // Chosen at each call, so an opener given after construction still takes effect.
    shower_.setOpener(opener_ ? opener_ : linkOpenerOf(this));
    shower_.show(*transfer_.path);
}

}  // namespace ombrel

#include "moc_file_row_models.cpp"
