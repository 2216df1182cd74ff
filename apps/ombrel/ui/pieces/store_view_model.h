// The base of the views' models that follow the Store. QML makes a model
// bare, and it finds the engine's Store once its component is complete; C++
// hands it one. Each Store signal the model names sends `changed`, and every
// property of the model notifies with it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QtQml/qqml.h>

#include <vector>

namespace ombrel {

class Store;

class StoreViewModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ANONYMOUS

public:
    using StoreSignal = void (Store::*)();

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void changed();

protected:
    StoreViewModel(std::vector<StoreSignal> follows, QObject* parent);
    StoreViewModel(std::vector<StoreSignal> follows, Store& store, QObject* parent);

    QPointer<Store> store_;

private:
    void attach(Store& store);

    std::vector<StoreSignal> follows_;
};

}  // namespace ombrel
