#include "ui_support.h"

namespace testing_support {

namespace {

QStringList& collected() {
    static QStringList list;
    return list;
}

QtMessageHandler& previous() {
    static QtMessageHandler handler = nullptr;
    return handler;
}

void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg)
        collected().append(message);
    if (previous())
        previous()(type, context, message);
}

}  // namespace

WarningTrap::WarningTrap() {
    collected().clear();
    previous() = qInstallMessageHandler(collect);
}

WarningTrap::~WarningTrap() {
    qInstallMessageHandler(previous());
}

void WarningTrap::clear() {
    collected().clear();
}

const QStringList& WarningTrap::warnings() const {
    return collected();
}

}  // namespace testing_support
