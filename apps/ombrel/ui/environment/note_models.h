// The models of NoteRow and NoteEditor. The row shows one team note (its
// kind's symbol, the text, the meta line) and offers Edit and Forget by the
// person's rights; Forget goes to the Store after the confirmation. The
// editor adds a note or replaces one: the kind, the text, the counter and
// the save button's state; a save hands the trimmed text to the Store and
// finishes at once, without waiting for the hub.
#pragma once

#include "environment.h"
#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqml.h>

#include <functional>
#include <optional>

namespace ombrel {

class Store;

class NoteRowModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The Note record, as place_values.h carries it.
    Q_PROPERTY(QVariant note READ noteValue WRITE setNote NOTIFY changed)
    Q_PROPERTY(bool manages READ manages WRITE setManages NOTIFY changed)
    Q_PROPERTY(bool adds READ adds WRITE setAdds NOTIFY changed)
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(bool byShown READ byShown NOTIFY changed)
    // "you", or the author as the server wrote it.
    Q_PROPERTY(QString by READ by NOTIFY changed)
    // The author's text, for the name's colour.
    Q_PROPERTY(QString author READ author NOTIFY changed)
    Q_PROPERTY(QString age READ age NOTIFY changed)
    Q_PROPERTY(bool stale READ stale NOTIFY changed)
    Q_PROPERTY(bool canEdit READ canEdit NOTIFY changed)
    Q_PROPERTY(bool canForget READ canForget NOTIFY changed)
    Q_PROPERTY(bool menuShown READ menuShown NOTIFY changed)
    Q_PROPERTY(QString byWord READ byWord CONSTANT)
    Q_PROPERTY(QString staleText READ staleText CONSTANT)
    Q_PROPERTY(QString menuHelp READ menuHelp CONSTANT)
    Q_PROPERTY(QString editTitle READ editTitle CONSTANT)
    Q_PROPERTY(QString forgetTitle READ forgetTitle CONSTANT)
    Q_PROPERTY(QString forgetQuestion READ forgetQuestion CONSTANT)
    Q_PROPERTY(QString forgetMessage READ forgetMessage CONSTANT)

public:
    // Seconds since 1970, with fraction.
    using Clock = std::function<double()>;

    explicit NoteRowModel(QObject* parent = nullptr);
    explicit NoteRowModel(Store& store, Clock now = nullptr, QObject* parent = nullptr);

    QVariant noteValue() const;
    void setNote(const QVariant& value);
    bool manages() const { return manages_; }
    void setManages(bool value);
    bool adds() const { return adds_; }
    void setAdds(bool value);

    QString symbol() const;
    QString text() const { return note_ ? note_->text : QString(); }
    QString label() const;
    bool byShown() const;
    QString by() const;
    QString author() const;
    QString age() const;
    bool stale() const;
    bool canEdit() const;
    bool canForget() const;
    bool menuShown() const { return canEdit() || canForget(); }
    QString byWord() const { return tr("by"); }
    QString staleText() const { return tr("Check it is still true"); }
    QString menuHelp() const { return tr("Edit or forget this note"); }
    QString editTitle() const { return tr("Edit"); }
    QString forgetTitle() const { return tr("Forget"); }
    QString forgetQuestion() const { return tr("Forget this note for the whole team?"); }
    QString forgetMessage() const { return tr("Every AI on the team stops reading it."); }

    // The confirmed Forget: the Store forgets the note for the whole team.
    Q_INVOKABLE void forget();
    // The ages move on: shows them again at the clock's time.
    Q_INVOKABLE void tick() { Q_EMIT changed(); }

private:
    QString me() const;

    Clock now_;
    std::optional<Note> note_;
    bool manages_ = false;
    bool adds_ = false;
};

class NoteEditorModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    // The Note replaced, or nothing for a new note.
    Q_PROPERTY(QVariant note READ noteValue WRITE setNote NOTIFY changed)
    Q_PROPERTY(bool replacing READ replacing NOTIFY changed)
    // The kind's raw text; one the app does not know is taken as fact.
    Q_PROPERTY(QString kind READ kind WRITE setKind NOTIFY changed)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    // The picker's segments, in order: maps of kind, label and symbol.
    Q_PROPERTY(QVariantList kinds READ kinds CONSTANT)
    Q_PROPERTY(int kindIndex READ kindIndex NOTIFY changed)
    Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
    // "Editing a decision", in place of the picker while replacing.
    Q_PROPERTY(QString editingText READ editingText NOTIFY changed)
    Q_PROPERTY(QString prompt READ prompt NOTIFY changed)
    Q_PROPERTY(QString counter READ counter NOTIFY changed)
    Q_PROPERTY(bool counterOver READ counterOver NOTIFY changed)
    Q_PROPERTY(QString saveTitle READ saveTitle NOTIFY changed)
    Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)
    Q_PROPERTY(QString kindTitle READ kindTitle CONSTANT)
    Q_PROPERTY(QString cancelTitle READ cancelTitle CONSTANT)

public:
    explicit NoteEditorModel(QObject* parent = nullptr);
    explicit NoteEditorModel(Store& store, QObject* parent = nullptr);

    QString team() const { return team_; }
    void setTeam(const QString& team);
    QVariant noteValue() const;
    // A note other than the one replaced so far starts the editor on its
    // kind and text; the same note again (a refresh) keeps what was typed.
    void setNote(const QVariant& value);
    bool replacing() const { return replaced_.has_value(); }
    QString kind() const;
    void setKind(const QString& kind);
    QString text() const { return text_; }
    void setText(const QString& text);
    QVariantList kinds() const;
    int kindIndex() const;
    QString symbol() const;
    QString editingText() const;
    QString prompt() const;
    QString counter() const;
    bool counterOver() const;
    QString saveTitle() const;
    bool saveEnabled() const;
    QString kindTitle() const { return tr("Kind"); }
    QString cancelTitle() const { return tr("Cancel"); }

    // Save, Add note or Ctrl+Return: hands the note to the Store and is done;
    // false, and nothing sent, while the text cannot be saved.
    Q_INVOKABLE bool save();
    // True once after the editor opens: its text field takes the focus when
    // it is first shown, not when a list builds it again after a scroll.
    Q_INVOKABLE bool firstShowing();
    // Back to a new note's empty editor (fact, no text, nothing replaced).
    void reset();

Q_SIGNALS:
    void done();

private:
    QString team_;
    std::optional<Note> replaced_;
    NoteKind kind_ = NoteKind::fact;
    QString text_;
    bool shown_ = false;
};

}  // namespace ombrel
