// The model of NewTeamFocus, the wrapper around each part of the coached
// new-team sheet: from the sheet's step and the part's own step (numbers,
// -1 or any other number outside the steps for none), whether the part is
// bright and takes clicks, whether it carries the note, and the note's
// texts and side.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

namespace ombrel {

class NewTeamFocusModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int step READ step WRITE setStep NOTIFY changed)
    Q_PROPERTY(int part READ part WRITE setPart NOTIFY changed)
    Q_PROPERTY(bool active READ active NOTIFY changed)
    Q_PROPERTY(bool current READ current NOTIFY changed)
    // The part's opacity: full while active, faint otherwise.
    Q_PROPERTY(double opacity READ opacity NOTIFY changed)
    // The note's texts, empty while the part is not current.
    Q_PROPERTY(QString noteTitle READ noteTitle NOTIFY changed)
    Q_PROPERTY(QString noteText READ noteText NOTIFY changed)
    Q_PROPERTY(QString noteNext READ noteNext NOTIFY changed)
    Q_PROPERTY(bool noteSkips READ noteSkips NOTIFY changed)
    // The note hangs below the part (the name), else it stands above it.
    Q_PROPERTY(bool noteBelow READ noteBelow NOTIFY changed)

public:
    explicit NewTeamFocusModel(QObject* parent = nullptr) : QObject(parent) {}

    int step() const { return step_; }
    void setStep(int step);
    int part() const { return part_; }
    void setPart(int part);
    bool active() const;
    bool current() const;
    double opacity() const { return active() ? 1.0 : 0.16; }
    QString noteTitle() const;
    QString noteText() const;
    QString noteNext() const;
    bool noteSkips() const;
    bool noteBelow() const;

Q_SIGNALS:
    void changed();

private:
    int step_ = -1;
    int part_ = -1;
};

}  // namespace ombrel
