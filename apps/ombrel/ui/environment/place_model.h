// The model of PlaceView, one team's place in the environment pane: the
// header (level, storage meter, members line), the responsibilities, the
// brief, the notes, the files with their transfers and drop zone, and the
// people, as one flat list of rows so that the view builds only the rows on
// screen. The place's own states (the new-note editor, the note being
// edited, what is typed in either editor, the note for the next files, the
// responsibilities sheet, a drag that would be taken) belong to the team
// shown: another team starts them over, a refresh keeps them. They live
// here, not in the rows: the list lets go of a row scrolled far enough away
// and builds it again when it comes back.
#pragma once

#include "environment.h"
#include "environment/note_models.h"
#include "pieces/id_list_model.h"
#include "pieces/store_view_model.h"
#include "transfers.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqml.h>

#include <functional>
#include <optional>

namespace ombrel {

class FileChooser;
class Store;

class PlaceModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The id of the team shown.
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    Q_PROPERTY(bool found READ found NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    // The effective level's text, for the badge.
    Q_PROPERTY(QString level READ level NOTIFY changed)
    Q_PROPERTY(bool manages READ manages NOTIFY changed)
    Q_PROPERTY(bool adds READ adds NOTIFY changed)

    // The storage meter: shown, its caption, its bar (0..1) and tool tip.
    Q_PROPERTY(bool meterShown READ meterShown NOTIFY changed)
    Q_PROPERTY(QString meterText READ meterText NOTIFY changed)
    Q_PROPERTY(double meterValue READ meterValue NOTIFY changed)
    Q_PROPERTY(QString meterTip READ meterTip NOTIFY changed)
    // The members line: roles shown ("You" or "@name"), colourName, tip.
    Q_PROPERTY(ombrel::IdListModel* members READ members CONSTANT)

    Q_PROPERTY(bool responsibilitiesShown READ responsibilitiesShown NOTIFY changed)
    Q_PROPERTY(QStringList myResponsibilities READ myResponsibilities NOTIFY changed)
    Q_PROPERTY(QString responsibilitiesButton READ responsibilitiesButton NOTIFY changed)
    Q_PROPERTY(QString areasText READ areasText NOTIFY changed)
    Q_PROPERTY(bool editingResponsibilities READ editingResponsibilities WRITE setEditingResponsibilities NOTIFY
                   changed)

    Q_PROPERTY(bool adding READ adding NOTIFY changed)
    // The id of the note whose row is an editor, empty for none.
    Q_PROPERTY(QString editing READ editing NOTIFY changed)
    Q_PROPERTY(QString notesEmptyText READ notesEmptyText NOTIFY changed)
    // The editors' models, which hold their kind and text while the list
    // has let go of their rows: the new note's, and the edited note's (its
    // note kept to the edited one's record). None until the Store is known.
    Q_PROPERTY(ombrel::NoteEditorModel* newNoteDraft READ newNoteDraft NOTIFY draftsMade)
    Q_PROPERTY(ombrel::NoteEditorModel* editDraft READ editDraft NOTIFY draftsMade)

    Q_PROPERTY(QString filesDetail READ filesDetail NOTIFY changed)
    Q_PROPERTY(bool filesOn READ filesOn NOTIFY changed)
    Q_PROPERTY(bool clearShown READ clearShown NOTIFY transfersShown)
    Q_PROPERTY(bool chooseEnabled READ chooseEnabled NOTIFY changed)
    // The note that goes with the next files shared.
    Q_PROPERTY(QString fileNote READ fileNote WRITE setFileNote NOTIFY changed)
    // Files are dragged over the place and would be taken.
    Q_PROPERTY(bool dropping READ dropping NOTIFY changed)

    // The place's rows, top to bottom, by id. Roles: kind ("header",
    // "responsibilities", "brief", "notesTitle", "newNote", "note",
    // "notesEmpty", "filesTitle", "filesOff", "dropZone", "guestEmpty",
    // "transfer", "file", "people"), record (the Note, TeamFile or Transfer
    // of a card row), first and last (a card row's place in its card),
    // gap (the space above the row), key (the record's own id).
    Q_PROPERTY(ombrel::IdListModel* rows READ rows CONSTANT)

public:
    using Sharer = std::function<void(const QList<QUrl>& urls, const QString& team, const QString& note)>;

    explicit PlaceModel(QObject* parent = nullptr);
    explicit PlaceModel(Store& store, QObject* parent = nullptr);

    void componentComplete() override;

    QString team() const { return team_; }
    void setTeam(const QString& team);
    const std::optional<EnvironmentTeam>& shownTeam() const { return shown_; }
    bool found() const { return shown_.has_value(); }
    QString label() const;
    QString level() const;
    bool manages() const;
    bool adds() const;

    bool meterShown() const;
    QString meterText() const;
    double meterValue() const;
    QString meterTip() const;
    IdListModel* members() const { return members_; }

    bool responsibilitiesShown() const;
    QStringList myResponsibilities() const;
    QString responsibilitiesButton() const;
    QString areasText() const;
    bool editingResponsibilities() const { return editingResponsibilities_; }
    void setEditingResponsibilities(bool editing);

    bool adding() const { return adding_; }
    QString editing() const { return editing_; }
    QString notesEmptyText() const;
    NoteEditorModel* newNoteDraft() const { return newNoteDraft_; }
    NoteEditorModel* editDraft() const { return editDraft_; }

    QString filesDetail() const;
    bool filesOn() const;
    bool clearShown() const;
    bool chooseEnabled() const { return filesOn(); }
    QString fileNote() const { return fileNote_; }
    void setFileNote(const QString& note);
    bool dropping() const { return dropping_; }

    IdListModel* rows() const { return rows_; }
    // The transfers the place lists: this team's, finished uploads left out.
    QList<Transfer> visibleTransfers() const;

    // "Add note" opens the new-note editor and closes a row's editor; a
    // row's edit opens that row's editor and closes the new-note editor;
    // each editor's done closes only itself.
    Q_INVOKABLE void addNote();
    Q_INVOKABLE void newNoteDone();
    Q_INVOKABLE void editNote(const QString& id);
    Q_INVOKABLE void editDone();
    // "Clear": every finished transfer, of every team.
    Q_INVOKABLE void clearTransfers();
    // "Choose files" and the drop zone's "choose files".
    Q_INVOKABLE void choose();
    // A drag entered or moved over the place (`uris`: it carries a URI list),
    // and left or ended.
    Q_INVOKABLE void dragOver(bool uris);
    Q_INVOKABLE void dragLeft();
    // Takes a drop: false when it is refused (the note then stays).
    Q_INVOKABLE bool drop(const QList<QUrl>& urls);
    // The same for a drop's "text/uri-list" text.
    Q_INVOKABLE bool dropList(const QString& uriList);

    // The chooser "Choose files" asks (the engine's unless set), and what
    // shares (the Store's unless set).
    void setChooser(FileChooser* chooser) { chooser_ = chooser; }
    void setSharer(Sharer sharer) { sharer_ = std::move(sharer); }

Q_SIGNALS:
    // The visible transfers changed (a transfer poll touches nothing else).
    void transfersShown();
    void draftsMade();

private:
    void refresh();
    void refreshTransfers();
    QList<IdListModel::Row> transferRowsNow() const;
    void applyRows();
    bool takesFiles() const;
    // The edited note's draft follows `editing_`: empty without one.
    void followEdited();
    void share(const QList<QUrl>& urls);
    struct Meter;
    std::optional<Meter> meter() const;

    QString team_;
    std::optional<EnvironmentTeam> shown_;
    bool adding_ = false;
    QString editing_;
    QString fileNote_;
    bool editingResponsibilities_ = false;
    bool dropping_ = false;

    NoteEditorModel* newNoteDraft_ = nullptr;
    NoteEditorModel* editDraft_ = nullptr;
    IdListModel* members_;
    IdListModel* rows_;
    // The rows before the transfers and from the files on, kept so that a
    // transfer poll rebuilds only the transfer rows.
    QList<IdListModel::Row> above_;
    QList<IdListModel::Row> transferRows_;
    QList<IdListModel::Row> below_;
    FileChooser* chooser_ = nullptr;
    Sharer sharer_;
};

}  // namespace ombrel
