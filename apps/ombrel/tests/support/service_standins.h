// Stand-ins for the views' services: a link opener that records what would
// open, and a file chooser that answers with given paths, as the user would.
#pragma once

#include "pieces/file_chooser.h"
#include "pieces/link_opener.h"

#include <QList>
#include <QStringList>
#include <QTimer>
#include <QUrl>

namespace testing_support {

class RecordingLinkOpener final : public ombrel::LinkOpener {
public:
    QList<QUrl> opened;

protected:
    void openTarget(const QUrl& url) override { opened.append(url); }
};

class AnsweringFileChooser final : public ombrel::FileChooser {
public:
    // The paths the next questions are answered with; none answers as a
    // cancel.
    QStringList paths;
    QList<ombrel::FileChoice> asked;

    // As the real dialog: later, from the event loop, and only to a context
    // that still stands.
    void choose(const ombrel::FileChoice& choice, QObject* context, Chosen chosen) override {
        asked.append(choice);
        QList<QUrl> urls;
        for (const QString& path : std::as_const(paths))
            urls.append(QUrl::fromLocalFile(path));
        QTimer::singleShot(0, context, [urls, chosen = std::move(chosen)] { chosen(urls); });
    }
};

}  // namespace testing_support
