// What a file row and a transfer row show and offer, from the records alone:
// whose file it is, its meta line, whether a download asks first, the word
// for a transfer's state, its progress and what can be done with it.
#pragma once

#include "environment.h"
#include "transfers.h"

#include <QLocale>
#include <QString>

#include <optional>

namespace ombrel {

// The user shared the file: `yours`, else `by` naming the user. An absent
// or empty `by` is nobody's, also while the user's own name is not known
// yet: a file must not be taken as one's own (and downloaded without the
// question) because a reply left out its sharer.
bool fileIsMine(const TeamFile& file, const QString& me);

// The meta line's parts: the size, "from" and the sharer's name when the
// file names one, the age, and the keeping text.
struct FileMeta {
    QString size;
    // The sharer as shown, "you" for the user's own; none without `by`.
    std::optional<QString> from;
    // Whom the sharer's name is coloured after: the `by` text.
    QString fromColour;
    QString age;
    // "goes after the first download", or "for " and the people it is meant
    // for, or empty.
    QString keeping;

    bool operator==(const FileMeta&) const = default;
};

FileMeta fileMeta(const TeamFile& file, const QString& me, double now, const QLocale& locale = QLocale());

// The note under the meta line; empty when the file has none.
QString fileNoteLine(const TeamFile& file);

// The file goes away for everyone else once somebody downloads it.
bool goesAfterFirstDownload(const TeamFile& file);

// Pressing download asks first: a first-download file of someone else.
bool downloadAsks(const TeamFile& file, const QString& me);

// The delete button shows for the sharer and for those who manage the team.
bool fileDeletable(const TeamFile& file, const QString& me, bool manages);

// The one word for a transfer's state ("Waiting", "Sharing", "Saved to
// Downloads", ...); a state the app does not know reads "Failed".
QString transferVerb(const Transfer& transfer);

// Neither "done" nor "failed".
bool transferRunning(const Transfer& transfer);

// done / size, at most 1; 0 when the size is 0 or less (or done is below 0).
double transferProgress(const Transfer& transfer);

// "3.0 KiB of 12.0 KiB".
QString transferAmount(const Transfer& transfer, const QLocale& locale = QLocale());

// The red line of a failed transfer: its error; empty when it has none or
// has not failed.
QString transferError(const Transfer& transfer);

// A finished download with a saved file can show that file in its folder.
bool transferShowsInFolder(const Transfer& transfer);

}  // namespace ombrel
