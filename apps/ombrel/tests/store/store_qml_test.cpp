// The Store as views see it: a QML binding to its problem line follows every
// change, with no QML warning on the way.
#include "hub_process.h"
#include "store.h"

#include <QByteArray>
#include <QObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The smallest thing a binding can write to; no Qt Quick needed.
class Line : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text MEMBER text_ NOTIFY textChanged)
    Q_PROPERTY(bool shown MEMBER shown_ NOTIFY shownChanged)

public:
    // Both properties are declared with MEMBER, so moc generates their accessors: a binding writes
    // straight into these fields, and the notify signal goes out when the stored value changes.
    QString text_;
    bool shown_ = false;

Q_SIGNALS:
    void textChanged();
    void shownChanged();
};

// A Qt message handler is a plain function pointer and cannot capture, so the list lives in a
// function static that the handler and the test both reach.
QStringList& warnings() {
    static QStringList list;
    return list;
}

// Debug and info messages are let go; warnings and anything more severe end up in the list that
// the test expects to be empty.
void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings().append(message);
}

TEST(StoreInQml, TheProblemLineBindsWithoutWarnings) {
    testing_support::HubPlace place;
    qmlRegisterType<Line>("OmbrelTest", 1, 0, "Line");
    warnings().clear();
    // The handler goes in before the Store and the engine exist, so messages from their
    // construction count too.
    const QtMessageHandler previous = qInstallMessageHandler(collect);

    // The Store sits outside the inner scope because a context property does not belong to the
    // engine; the bindings must be gone before the object they read.
    ombrel::Store store;
    {
        QQmlEngine engine;
        engine.rootContext()->setContextProperty(QStringLiteral("store"), &store);
        QQmlComponent component(&engine);
        // The strict comparison with "" means an unset problem has to reach QML as an empty
        // string. A null or undefined would leave shown true and fail the first check.
        component.setData(R"(
import OmbrelTest 1.0
Line {
    text: store.problem
    shown: store.problem !== ""
}
)",
                          QUrl(QStringLiteral("problem-line.qml")));
        std::unique_ptr<QObject> line(component.create());
        ASSERT_TRUE(line) << component.errorString().toStdString();
        EXPECT_EQ(line->property("text").toString(), QString());
        EXPECT_FALSE(line->property("shown").toBool());

        store.setProblem(QStringLiteral("The Kelvra David hub is not running."));
        EXPECT_EQ(line->property("text").toString(), QStringLiteral("The Kelvra David hub is not running."));
        EXPECT_TRUE(line->property("shown").toBool());
        store.setProblem(std::nullopt);
        EXPECT_EQ(line->property("text").toString(), QString());
        EXPECT_FALSE(line->property("shown").toBool());
    }
    // The previous handler returns only after the engine has been destroyed, so a binding that
    // complains during teardown is still caught.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings().isEmpty()) << warnings().join(u'\n').toStdString();
}

}  // namespace

#include "store_qml_test.moc"
