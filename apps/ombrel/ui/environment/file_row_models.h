// The models of FileRow and TransferRow: what a team file's row and a
// transfer's row show (texts and flags from core/file_rules.h), the file
// row's two questions and its actions through the Store, and the transfer
// row's "Show in Folder". The QML files only lay these out.
#pragma once

#include "environment.h"
#include "environment/show_in_folder.h"
#include "pieces/store_view_model.h"
#include "text_rules.h"
#include "transfers.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqml.h>

#include <functional>

namespace ombrel {

class Store;

// fileIconName for a file name, remembered by the name's extension (from its
// first dot on), so that a long list asks the MIME database once per kind.
QString cachedFileIconName(const QString& fileName);

class FileRowModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The TeamFile shown, as a QVariant holding the record.
    Q_PROPERTY(QVariant file READ file WRITE setFile NOTIFY changed)
    Q_PROPERTY(QString team READ team WRITE setTeam NOTIFY changed)
    Q_PROPERTY(bool manages READ manages WRITE setManages NOTIFY changed)

    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString size READ size NOTIFY changed)
    // "from" and the sharer ("you" for the user's own), when the file names
    // its sharer; `sharer` is the name its colour follows.
    Q_PROPERTY(bool fromShown READ fromShown NOTIFY changed)
    Q_PROPERTY(QString fromWord READ fromWord CONSTANT)
    Q_PROPERTY(QString from READ from NOTIFY changed)
    Q_PROPERTY(QString sharer READ sharer NOTIFY changed)
    Q_PROPERTY(QString age READ age NOTIFY changed)
    Q_PROPERTY(QString keeping READ keeping NOTIFY changed)
    Q_PROPERTY(QString note READ note NOTIFY changed)
    Q_PROPERTY(bool mine READ mine NOTIFY changed)
    Q_PROPERTY(bool deletable READ deletable NOTIFY changed)
    Q_PROPERTY(QString downloadTip READ downloadTip CONSTANT)
    Q_PROPERTY(QString deleteTip READ deleteTip CONSTANT)

    // The questions: shown while their flag is set; closing either, by its
    // action or by Cancel, clears it.
    Q_PROPERTY(bool taking READ taking WRITE setTaking NOTIFY changed)
    Q_PROPERTY(bool deleting READ deleting WRITE setDeleting NOTIFY changed)
    Q_PROPERTY(QString takeTitle READ takeTitle NOTIFY changed)
    Q_PROPERTY(QString takeMessage READ takeMessage CONSTANT)
    Q_PROPERTY(QString takeAction READ takeAction CONSTANT)
    Q_PROPERTY(QString deleteTitle READ deleteTitle NOTIFY changed)
    Q_PROPERTY(QString deleteMessage READ deleteMessage CONSTANT)
    Q_PROPERTY(QString deleteAction READ deleteAction CONSTANT)

public:
    // Seconds since 1970, with fraction.
    using Clock = std::function<double()>;

    // Made by QML: the Store comes from the engine.
    explicit FileRowModel(QObject* parent = nullptr);
    FileRowModel(Store& store, Clock now = nullptr, QObject* parent = nullptr);

    QVariant file() const { return QVariant::fromValue(file_); }
    void setFile(const QVariant& file);
    void setFile(const TeamFile& file);
    const TeamFile& record() const { return file_; }
    QString team() const { return team_; }
    void setTeam(const QString& team);
    bool manages() const { return manages_; }
    void setManages(bool manages);

    // The name as shown; requests name the file as the server does.
    QString icon() const { return cachedFileIconName(name()); }
    QString name() const { return shownName(file_.name); }
    QString size() const;
    bool fromShown() const;
    QString fromWord() const { return tr("from"); }
    QString from() const;
    QString sharer() const;
    QString age() const;
    QString keeping() const;
    QString note() const;
    bool mine() const;
    bool deletable() const;
    QString downloadTip() const { return tr("Save to Downloads"); }
    QString deleteTip() const { return tr("Delete for everyone"); }

    bool taking() const { return taking_; }
    void setTaking(bool taking);
    bool deleting() const { return deleting_; }
    void setDeleting(bool deleting);
    QString takeTitle() const { return tr("Download %1?").arg(name()); }
    QString takeMessage() const { return tr("This file goes away for everyone else once you download it."); }
    QString takeAction() const { return tr("Download"); }
    QString deleteTitle() const { return tr("Delete %1 for everyone?").arg(name()); }
    QString deleteMessage() const { return tr("Nobody on the team can download it after this."); }
    QString deleteAction() const { return tr("Delete"); }

    // The download button: asks first for someone else's first-download
    // file (sets `taking`), else downloads.
    Q_INVOKABLE void download();
    // The question's "Download".
    Q_INVOKABLE void confirmDownload();
    // The delete button: asks (sets `deleting`).
    Q_INVOKABLE void askDelete();
    // The question's "Delete".
    Q_INVOKABLE void confirmDelete();

private:
    QString me() const;
    void fetch();

    Clock now_;
    TeamFile file_;
    QString team_;
    bool manages_ = false;
    bool taking_ = false;
    bool deleting_ = false;
};

class TransferRowModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // The Transfer shown, as a QVariant holding the record.
    Q_PROPERTY(QVariant transfer READ transfer WRITE setTransfer NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY changed)
    Q_PROPERTY(QString verb READ verb NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(double progress READ progress NOTIFY changed)
    Q_PROPERTY(QString amount READ amount NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(bool showsInFolder READ showsInFolder NOTIFY changed)
    Q_PROPERTY(QString showInFolderTitle READ showInFolderTitle CONSTANT)

public:
    explicit TransferRowModel(QObject* parent = nullptr);

    QVariant transfer() const { return QVariant::fromValue(transfer_); }
    void setTransfer(const QVariant& transfer);
    void setTransfer(const Transfer& transfer);

    QString icon() const { return cachedFileIconName(name()); }
    QString name() const { return shownName(transfer_.name); }
    QString verb() const;
    bool running() const;
    double progress() const;
    QString amount() const;
    QString error() const;
    bool showsInFolder() const;
    QString showInFolderTitle() const { return tr("Show in Folder"); }

    // The session bus by default; tests give a private one.
    void setBus(const QDBusConnection& bus) { shower_.setBus(bus); }
    // Where the file goes when no file manager answers: the engine's link
    // opener, unless one is given here.
    void setOpener(LinkOpener* opener) { opener_ = opener; }
    ShowInFolder& shower() { return shower_; }

    // Asks the file manager to show the saved file, selected.
    Q_INVOKABLE void showInFolder();

Q_SIGNALS:
    void changed();

private:
    Transfer transfer_;
    ShowInFolder shower_;
    LinkOpener* opener_ = nullptr;
};

}  // namespace ombrel
