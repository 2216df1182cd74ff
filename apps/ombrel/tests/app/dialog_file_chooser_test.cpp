// The app's file chooser, Qt's own open dialog driven as a user would:
// files or a folder as asked, the accepting button's title, a cancel, and a
// view that goes away while its question is open.
#include "dialog_file_chooser.h"
#include "texts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

using namespace ombrel;

namespace {

// The open dialog once it is shown.
QFileDialog* openDialog() {
    // Stays null when no file dialog becomes visible before qWaitFor's default timeout of five
    // seconds, so its result can be dropped and callers assert on the pointer instead.
    QFileDialog* found = nullptr;
    (void)QTest::qWaitFor([&found] {
        // Top-level widgets are scanned again on each poll. The loop doesn't stop at a match, so
        // with two visible file dialogs the later one in the list wins.
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
                found = dialog;
        return found != nullptr;
    });
    return found;
}

// The dialog's button with that title, pressed.
bool press(QFileDialog* dialog, const QString& title) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
        if (button->text() == title && button->isVisible()) {
            // A click on a disabled button would do nothing, so this fails at once rather than
            // leaving the caller to wait for an answer that can't come.
            if (!button->isEnabled())
                return false;
            QTest::mouseClick(button, Qt::LeftButton);
            return true;
        }
    return false;
}

class DialogChooser : public ::testing::Test {
protected:
    DialogChooser() {
        EXPECT_TRUE(folder.isValid());
        QFile(folder.filePath(s("notes one.txt"))).open(QIODevice::WriteOnly);
        // The temporary QFile closes at the end of the statement and leaves an empty file behind.
        // The accented name takes a non-ASCII path through the dialog and into the URL.
        QFile(folder.filePath(s("\u00e9t\u00e9.pdf"))).open(QIODevice::WriteOnly);
        QDir(folder.path()).mkdir(s("work"));
    }

    // Asks, with the answer recorded.
    void ask(FileChoice::Kind kind, const char* message, const char* accept) {
        // The callback writes into the fixture through this, so it must not run after the fixture
        // is gone.
        chooser.choose({kind, s(message), s(accept)}, view.get(), [this](const QList<QUrl>& urls) {
            ++answers;
            answer = urls;
        });
    }

    QTemporaryDir folder;
    DialogFileChooser chooser{false};
    std::unique_ptr<QObject> view = std::make_unique<QObject>();
    // Counted apart from the list because a cancel also delivers an empty one: 0 means no answer
    // yet, 1 with an empty list means cancelled.
    int answers = 0;
    QList<QUrl> answer;
};

}  // namespace

TEST_F(DialogChooser, FilesToShare) {
    ask(FileChoice::Kind::files, "Share files with Core", "Share");
    EXPECT_EQ(answers, 0);  // nothing waits for the dialog
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), s("Share"));
    EXPECT_EQ(dialog->windowTitle(), s("Share files with Core"));
    dialog->setDirectory(folder.path());
    // Several names go in as one string, each in quotes, which keeps the space in "notes one.txt"
    // from splitting it. They are relative, so the directory has to be set first.
    dialog->selectFile(s("\"notes one.txt\" \"\u00e9t\u00e9.pdf\""));
    ASSERT_TRUE(press(dialog, s("Share")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((answers) == (1)); }));
    QList<QUrl> expected{QUrl::fromLocalFile(folder.filePath(s("notes one.txt"))),
                         QUrl::fromLocalFile(folder.filePath(s("\u00e9t\u00e9.pdf")))};
    // Both sides are sorted so the order in which the dialog returns the files doesn't matter.
    std::sort(answer.begin(), answer.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(answer, expected);
}

TEST_F(DialogChooser, AFolderToLink) {
    ask(FileChoice::Kind::folder, "AI sessions you start in this folder will get Core\u2019s brief.", "Link folder");
    QFileDialog* dialog = openDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), s("Link folder"));
    // The dialog stands in the parent, so "work" is an entry to select, not the directory already
    // open.
    dialog->setDirectory(folder.path());
    dialog->selectFile(folder.filePath(s("work")));
    ASSERT_TRUE(press(dialog, s("Link folder")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((answers) == (1)); }));
    EXPECT_EQ(answer, QList<QUrl>{QUrl::fromLocalFile(folder.filePath(s("work")))});
}

TEST_F(DialogChooser, ACancelAnswersWithNothing) {
    ask(FileChoice::Kind::files, "Share files with Core", "Share");
    // A QPointer turns null when the dialog is deleted, which the last wait relies on; a raw
    // pointer would dangle.
    QPointer<QFileDialog> dialog = openDialog();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(press(dialog, s("Cancel")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((answers) == (1)); }));
    EXPECT_TRUE(answer.isEmpty());
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(!dialog); }));  // closed and gone
}

TEST_F(DialogChooser, AViewThatGoesTakesItsQuestionAlong) {
    ask(FileChoice::Kind::files, "Share files with Core", "Share");
    QPointer<QFileDialog> dialog = openDialog();
    ASSERT_TRUE(dialog);
    view.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>(!dialog); }));
    // The event loop runs a little longer so that an answer queued during the teardown would still
    // be counted before the check for zero.
    QTest::qWait(20);
    EXPECT_EQ(answers, 0);
}
