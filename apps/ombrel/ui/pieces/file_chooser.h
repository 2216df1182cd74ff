// The one way the views ask the user for files or a folder: the team
// place's "Share" (files to share with the team) and the brief panel's
// "Link folder" (a workspace folder). An interface, so that ombrel_ui needs
// no widgets: the app gives its engine the system's open dialog
// (app/dialog_file_chooser.h), tests give theirs a stand-in that answers
// with given paths.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QQmlEngine;

namespace ombrel {

struct FileChoice {
    enum class Kind {
        folder,  // one folder, no files
        files,   // one or more files, no folders
    };
    Kind kind = Kind::files;
    // The line that says what the choice is for, and the accepting button's
    // title ("Share", "Link folder").
    QString message;
    QString accept;
};

class FileChooser {
public:
    using Chosen = std::function<void(const QList<QUrl>&)>;

    virtual ~FileChooser() = default;

    // Asks without waiting. `chosen` is called once, later, on the main
    // thread, with the chosen local files or folder (empty when the user
    // cancels), unless `context` has been destroyed by then; while the
    // question is open the app goes on.
    virtual void choose(const FileChoice& choice, QObject* context, Chosen chosen) = 0;
};

// The engine's views ask through `chooser`, which must outlive them.
void useFileChooser(QQmlEngine& engine, FileChooser& chooser);

// The chooser of the engine an object was created by; none (and a warning)
// when the engine was given none.
FileChooser* fileChooserOf(const QObject* object);

}  // namespace ombrel
