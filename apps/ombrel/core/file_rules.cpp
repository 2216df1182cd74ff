/*
 * Works out what the views show and allow for a shared file and for a running or finished
 * transfer. Ownership, decided in fileIsMine, feeds the sender's name, the question before a
 * download and the right to delete. The transfer functions derive their answers from the state
 * text, the kind and the byte counts, and change nothing.
 */
#include "file_rules.h"

#include "chat_display.h"
#include "people.h"
#include "space_meter.h"
#include "text_rules.h"

#include <QCoreApplication>

#include <algorithm>

namespace ombrel {

namespace {

QString tr(const char* text) {
    return QCoreApplication::translate("FileRules", text);
}

bool isState(const Transfer& transfer, const char* state) {
    return transfer.state == QLatin1String(state);
}

}  // namespace

bool fileIsMine(const TeamFile& file, const QString& me) {
    // Only a true `yours` settles the matter; false or absent goes on to compare the uploader's
    // name with the user's.
    if (file.yours.value_or(false))
        return true;
    return People({}, me).isMe(file.by.value_or(QString()));
}

bool goesAfterFirstDownload(const TeamFile& file) {
    return file.keep == QStringLiteral("first_download");
}

FileMeta fileMeta(const TeamFile& file, const QString& me, double now, const QLocale& locale) {
    FileMeta meta;
    meta.size = byteCount(file.bytes, locale);
    if (file.by) {
        meta.from = fileIsMine(file, me) ? tr("you") : shownName(*file.by);
        // The colour keeps the raw username even where the name shown is "you".
        meta.fromColour = *file.by;
    }
    meta.age = ago(file.created, now);
    // The first-download rule wins over the recipients: a file with both shows only that it goes
    // away.
    if (goesAfterFirstDownload(file))
        meta.keeping = tr("goes after the first download");
    else if (file.to && !file.to->isEmpty()) {
        QStringList names;
        for (const QString& name : *file.to)
            names.append(shownName(name));
        meta.keeping = tr("for ") + names.join(QStringLiteral(", "));
    }
    return meta;
}

QString fileNoteLine(const TeamFile& file) {
    return file.note.value_or(QString());
}

bool downloadAsks(const TeamFile& file, const QString& me) {
    // The user's own file does not ask, even when it goes after its first download.
    return goesAfterFirstDownload(file) && !fileIsMine(file, me);
}

bool fileDeletable(const TeamFile& file, const QString& me, bool manages) {
    return manages || fileIsMine(file, me);
}

QString transferVerb(const Transfer& transfer) {
    if (isState(transfer, "waiting"))
        return tr("Waiting");
    if (isState(transfer, "checking"))
        return tr("Checking");
    if (isState(transfer, "sending"))
        return tr("Sharing");
    if (isState(transfer, "receiving"))
        return tr("Downloading");
    if (isState(transfer, "done"))
        return transfer.kind == QStringLiteral("upload") ? tr("Shared") : tr("Saved to Downloads");
    return tr("Failed");
}

bool transferRunning(const Transfer& transfer) {
    return !isState(transfer, "done") && !isState(transfer, "failed");
}

double transferProgress(const Transfer& transfer) {
    // This avoids a division by zero for an unknown or empty size. Otherwise 3 of 4 bytes gives
    // 0.75, and 5 of 4 is capped at 1.
    if (transfer.size <= 0 || transfer.done <= 0)
        return 0;
    return std::min(1.0, double(transfer.done) / double(transfer.size));
}

QString transferAmount(const Transfer& transfer, const QLocale& locale) {
    return tr("%1 of %2").arg(byteCount(transfer.done, locale), byteCount(transfer.size, locale));
}

QString transferError(const Transfer& transfer) {
    // An error text is shown only in the failed state, even if the transfer carries one in another
    // state.
    if (!isState(transfer, "failed"))
        return {};
    return transfer.error.value_or(QString());
}

bool transferShowsInFolder(const Transfer& transfer) {
    // The path is tested for presence before it is dereferenced, so this order matters.
    return isState(transfer, "done") && transfer.kind == QStringLiteral("download") && transfer.path &&
           !transfer.path->isEmpty();
}

}  // namespace ombrel
