// The model of PartDetail, the parts pane's detail for one part id: the head
// (summary, owner, branch, since when, the button that writes to the owner's
// AI), the card that says where the part stands, the parts it goes in with
// and the files it changes. The part is the first with that id in the
// Store's parts, in reply order; every text follows a refresh at once.
// Addresses from the server open only through the engine's link opener.
#pragma once

#include "pieces/store_view_model.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqml.h>

#include <functional>
#include <optional>

namespace ombrel {

class Store;
struct Part;
struct PartsTeam;

class PartDetailModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The part shown, by id.
    Q_PROPERTY(QString part READ part WRITE setPart NOTIFY changed)
    // Whether the Store lists a part with that id.
    Q_PROPERTY(bool found READ found NOTIFY changed)
    Q_PROPERTY(QString team READ team NOTIFY changed)
    Q_PROPERTY(QString summary READ summary NOTIFY changed)
    // The owner text and the user name its colour is for.
    Q_PROPERTY(QString owner READ owner NOTIFY changed)
    Q_PROPERTY(QString ownerUser READ ownerUser NOTIFY changed)
    Q_PROPERTY(QString branch READ branch NOTIFY changed)
    // "started 5 min ago", or "" without a start.
    Q_PROPERTY(QString started READ started NOTIFY changed)
    Q_PROPERTY(bool canAsk READ canAsk NOTIFY changed)
    Q_PROPERTY(QString askTitle READ askTitle NOTIFY changed)
    Q_PROPERTY(QString askTip READ askTip NOTIFY changed)
    // The plan card: kind, title, symbol, sentences, started, pullRequest,
    // readyLead, hasPlace, placeName, placeUrl, placeText.
    Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
    // Each a map: id, found, summary, owner, ownerUser, why, stage,
    // stageSymbol, stageStrong.
    Q_PROPERTY(QVariantList related READ related NOTIFY changed)
    // Each a map: path, also ("also changed in …" or "").
    Q_PROPERTY(QVariantList files READ files NOTIFY changed)
    Q_PROPERTY(QString goesWithTitle READ goesWithTitle CONSTANT)
    Q_PROPERTY(QString filesTitle READ filesTitle CONSTANT)
    Q_PROPERTY(QString openPartTip READ openPartTip CONSTANT)
    Q_PROPERTY(QString pullRequestTitle READ pullRequestTitle CONSTANT)

public:
    // Seconds since 1970, with fraction.
    using Clock = std::function<double()>;

    explicit PartDetailModel(QObject* parent = nullptr);
    // Takes the engine's Store before the first bindings read the model, so
    // that a view loaded inside the same creation starts with its values.
    void classBegin() override;
    void componentComplete() override;
    explicit PartDetailModel(Store& store, Clock now = nullptr, QObject* parent = nullptr);

    const QString& part() const { return part_; }
    void setPart(const QString& value);

    bool found() const { return shown() != nullptr; }
    QString team() const;
    QString summary() const;
    QString owner() const;
    QString ownerUser() const;
    QString branch() const;
    QString started() const;
    bool canAsk() const;
    QString askTitle() const;
    QString askTip() const;
    QVariantMap card() const;
    QVariantList related() const;
    QVariantList files() const;
    QString goesWithTitle() const { return tr("Goes in with"); }
    QString filesTitle() const { return tr("Files it changes"); }
    QString openPartTip() const { return tr("Open this part"); }
    QString pullRequestTitle() const { return tr("Open the pull request"); }

    // Opens the composer for the owner's AI, about this part.
    Q_INVOKABLE void ask();
    // A goes-with row: that part becomes the selection.
    Q_INVOKABLE void open(const QString& part);
    // A link of the card, through the engine's opener (which applies the
    // link rule again); false when nothing opened.
    Q_INVOKABLE bool openLink(const QString& text);

private:
    // The first team, in reply order, listing the part, and the part.
    const PartsTeam* shownTeam() const;
    const Part* shown() const;
    // The lists are made once per change, and dropped before `changed` goes
    // out: QML's bindings hear a signal before any connection made in C++.
    void follow();
    void refresh();
    QVariantMap makeCard() const;
    QVariantList makeRelated() const;
    QVariantList makeFiles() const;

    QString part_;
    Clock now_;
    mutable std::optional<QVariantMap> card_;
    mutable std::optional<QVariantList> related_;
    mutable std::optional<QVariantList> files_;
};

}  // namespace ombrel
