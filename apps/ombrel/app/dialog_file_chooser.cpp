/*
 * Opens a file or folder dialog without blocking and gives the chosen URLs to the caller's
 * callback. The callback sits in a shared holder that both the dialog's end and the asker's
 * destruction can empty, so it runs at most once and not after the asker is gone.
 */
#include "dialog_file_chooser.h"

#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <memory>
#include <utility>

namespace ombrel {

void DialogFileChooser::choose(const FileChoice& choice, QObject* context, Chosen chosen) {
    // It has no parent; WA_DeleteOnClose frees it once it closes.
    auto* dialog = new QFileDialog();
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    if (choice.kind == FileChoice::Kind::folder) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else {
        dialog->setFileMode(QFileDialog::ExistingFiles);
    }
    dialog->setOption(QFileDialog::DontUseNativeDialog, !native_);
    dialog->setWindowTitle(choice.message);
    if (!choice.accept.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, choice.accept);
    dialog->setDirectory(QDir::home());
    // Over the window it was asked from, which waits for it.
    if (QWindow* over = QGuiApplication::focusWindow()) {
        // Asking for the id creates the native window; before that windowHandle() may be null and
        // there would be nothing to attach to the focused window.
        dialog->winId();
        if (QWindow* own = dialog->windowHandle())
            own->setTransientParent(over);
        dialog->setWindowModality(Qt::WindowModal);
    }
    // Answered once: the dialog's end, whichever way it came.
    auto answer = std::make_shared<Chosen>(std::move(chosen));
    QPointer<QObject> asker = context;
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer, asker](int result) {
        const QList<QUrl> urls = result == QDialog::Accepted ? dialog->selectedUrls() : QList<QUrl>();
        // The holder is emptied before the call, so a callback that leads back here finds nothing
        // to run. Cancelling answers with an empty list.
        if (asker && *answer)
            std::exchange(*answer, nullptr)(urls);
    });
    // A view that goes away takes its question with it.
    if (context)
        QObject::connect(context, &QObject::destroyed, dialog, [dialog, answer] {
            *answer = nullptr;
            // This still emits finished, but the holder is already empty, so nobody is called.
            dialog->reject();
        });
    dialog->open();
}

}  // namespace ombrel
