// The model of UpdateView, the form of the toolbar's update popover: what is
// offered, what the app has, the notes; the row below is UpdateStatus's.
#pragma once

#include "pieces/store_view_model.h"

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

namespace ombrel {

class Store;

class UpdateViewModel : public StoreViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The form is empty while nothing is on offer.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString headline READ headline NOTIFY changed)
    Q_PROPERTY(QString detail READ detail NOTIFY changed)
    Q_PROPERTY(bool notesShown READ notesShown NOTIFY changed)
    Q_PROPERTY(QString notes READ notes NOTIFY changed)

public:
    explicit UpdateViewModel(QObject* parent = nullptr);
    explicit UpdateViewModel(Store& store, QObject* parent = nullptr);

    bool shown() const;
    QString headline() const;
    QString detail() const;
    bool notesShown() const;
    QString notes() const;

private:
};

}  // namespace ombrel
