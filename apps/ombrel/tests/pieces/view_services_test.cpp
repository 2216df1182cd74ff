// The views' services on a real engine: links open through the engine's
// opener only when the link rule lets them, and files and folders are asked
// for through its chooser.
#include "pieces/file_chooser.h"
#include "pieces/link_opener.h"
#include "service_standins.h"
#include "texts.h"
#include "ui_support.h"

#include <QDesktopServices>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

using namespace ombrel;
using testing_support::AnsweringFileChooser;
using testing_support::RecordingLinkOpener;
using testing_support::WarningTrap;

namespace {

// Where QDesktopServices hands an address, in place of the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Addresses in the order they came in. The test compares the whole list, so a refused scheme
    // that got through would show up as an extra entry.
    QList<QUrl> caught;
public Q_SLOTS:
    // The desktop services find this slot by its name at run time, so the name must match the
    // "take" given to setUrlHandler.
    void take(const QUrl& url) { caught.append(url); }
};

// Compiles a QML body with the two imports put in front of it and returns the object, owned by the
// caller. A failed build records a test failure and returns null, so callers assert on the result
// before they use it. Keep the object declared after its engine, so that it is destroyed first.
std::unique_ptr<QObject> make(QQmlEngine& engine, const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Ombrel\n" + qml, QUrl(QStringLiteral("qrc:/test/Services.qml")));
    std::unique_ptr<QObject> made(component.create());
    EXPECT_TRUE(made) << component.errorString().toStdString();
    return made;
}

}  // namespace

// The same ten addresses go through Links.opens and then Links.open, and both must give the same
// answers: eight times false, then twice true.
TEST(LinkOpener, OnlyAddressesThatPassTheRuleReachTheOpener) {
    WarningTrap trap;
    QQmlEngine engine;
    RecordingLinkOpener opener;
    useLinkOpener(engine, opener);
    // From QML, as a view's button would.
    std::unique_ptr<QObject> item = make(engine, R"(Item {
        function tryAll(texts) { return texts.map(t => Links.open(t)) }
        function test(texts) { return texts.map(t => Links.opens(t)) }
    })");
    ASSERT_TRUE(item);
    // Each entry fails in its own way: a scheme other than http and https, no scheme at all, or
    // "http:/x", which parses with the path /x but without a host.
    const QStringList refused{s("file:///etc/passwd"), s("javascript:alert(1)"), s("ombrel://thread/x"),
                              s("/relative"),          s("http:/x"),             s("not a url"),
                              s(""),                   s("mailto:a@b.c")};
    const QStringList opened{s("http://example.com/a"), s("HTTPS://Example.com/pull/3")};
    QVariant tested;
    // QML functions take and return QVariant, so both the argument and the return slot must be
    // declared as that type or the call is not matched.
    QMetaObject::invokeMethod(item.get(), "test", Q_RETURN_ARG(QVariant, tested), Q_ARG(QVariant, refused + opened));
    QVariantList expected;
    for (qsizetype i = 0; i < refused.size(); ++i)
        expected.append(false);
    expected.append(true);
    expected.append(true);
    EXPECT_EQ(tested.toList(), expected);
    // Checked before anything calls open: asking whether a link would open must not open it.
    EXPECT_TRUE(opener.opened.isEmpty());

    QVariant results;
    QMetaObject::invokeMethod(item.get(), "tryAll", Q_RETURN_ARG(QVariant, results),
                              Q_ARG(QVariant, refused + opened));
    EXPECT_EQ(results.toList(), expected);
    EXPECT_EQ(opener.opened, (QList<QUrl>{QUrl(s("http://example.com/a")), QUrl(s("https://example.com/pull/3"))}));
    // From a model, through its engine.
    ASSERT_EQ(linkOpenerOf(item.get()), &opener);
    // The rule also holds for a direct call from C++, with no QML in between. The count below
    // stays at two because the refused address is not recorded.
    EXPECT_FALSE(linkOpenerOf(item.get())->open(s("file:///home")));
    EXPECT_EQ(opener.opened.size(), 2);
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();
}

// No useLinkOpener call is made for this engine, so Links.open has nothing to hand the address to
// and must answer false, though the address itself would pass the rule.
TEST(LinkOpener, AnEngineWithoutOneOpensNothingAndSaysSo) {
    WarningTrap trap;
    QQmlEngine engine;
    std::unique_ptr<QObject> item = make(engine, "Item { function tryIt() { return Links.open(\"https://x.org\") } }");
    ASSERT_TRUE(item);
    QVariant result;
    QMetaObject::invokeMethod(item.get(), "tryIt", Q_RETURN_ARG(QVariant, result));
    EXPECT_EQ(result, QVariant(false));
    // Asserted rather than expected, because constFirst() below needs a list that is not empty.
    ASSERT_EQ(trap.warnings().size(), 1);
    EXPECT_TRUE(trap.warnings().constFirst().contains(u"no link opener")) << trap.warnings().constFirst().toStdString();
}

TEST(LinkOpener, TheSystemOpenerHandsOnlyHttpAndHttpsToTheDesktop) {
    UrlCatcher catcher;
    // The refused schemes get a handler too. If one were let through, it would land in the catcher
    // and fail the comparison instead of starting a program on the desktop.
    const QStringList schemes{s("http"), s("https"), s("file"), s("javascript"), s("ombrel"), s("mailto")};
    for (const QString& scheme : schemes)
        QDesktopServices::setUrlHandler(scheme, &catcher, "take");
    SystemLinkOpener opener;
    EXPECT_FALSE(opener.open(s("file:///etc/passwd")));
    EXPECT_FALSE(opener.open(s("javascript:alert(1)")));
    EXPECT_FALSE(opener.open(s("ombrel://thread/t1")));
    EXPECT_FALSE(opener.open(s("mailto:a@b.c")));
    EXPECT_TRUE(opener.open(s("https://example.com/pull/1")));
    EXPECT_TRUE(opener.open(s("Http://example.com")));
    // URL handlers belong to the whole process and the catcher is a local, so they are removed
    // before it goes. The checks above do not return early, so this loop is reached even when one
    // fails.
    for (const QString& scheme : schemes)
        QDesktopServices::unsetUrlHandler(scheme);
    EXPECT_EQ(catcher.caught, (QList<QUrl>{QUrl(s("https://example.com/pull/1")), QUrl(s("http://example.com"))}));
}

TEST(FileChooser, TheEnginesChooserAnswersLaterAndOnlyWhileTheAskerStands) {
    WarningTrap trap;
    QQmlEngine engine;
    AnsweringFileChooser chooser;
    useFileChooser(engine, chooser);
    std::unique_ptr<QObject> view = make(engine, "Item {}");
    ASSERT_TRUE(view);
    FileChooser* found = fileChooserOf(view.get());
    ASSERT_EQ(found, &chooser);

    // A space and accented letters show that paths become file URLs without damage.
    chooser.paths = {s("/tmp/a b.txt"), s("/tmp/\u00e9t\u00e9.pdf")};
    QList<QList<QUrl>> answers;
    found->choose({FileChoice::Kind::files, s("Share files with Core"), s("Share")}, view.get(),
                  [&](const QList<QUrl>& urls) { answers.append(urls); });
    EXPECT_TRUE(answers.isEmpty());  // the question does not block
    // Waiting runs the event loop, which is what lets the answer arrive.
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((answers.size()) == (1)); }));
    EXPECT_EQ(answers.constFirst(), (QList<QUrl>{QUrl::fromLocalFile(s("/tmp/a b.txt")),
                                                 QUrl::fromLocalFile(s("/tmp/\u00e9t\u00e9.pdf"))}));
    ASSERT_EQ(chooser.asked.size(), 1);
    EXPECT_EQ(chooser.asked[0].kind, FileChoice::Kind::files);
    EXPECT_EQ(chooser.asked[0].accept, s("Share"));

    // A cancel answers with nothing; a view gone before the answer hears none.
    chooser.paths.clear();
    found->choose({FileChoice::Kind::folder, s("Link"), s("Link folder")}, view.get(),
                  [&](const QList<QUrl>& urls) { answers.append(urls); });
    // A cancel still counts as an answer: the callback runs and the list grows to two, with an
    // empty entry last.
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<bool>((answers.size()) == (2)); }));
    EXPECT_TRUE(answers[1].isEmpty());
    chooser.paths = {s("/tmp")};
    found->choose({FileChoice::Kind::folder, s("Link"), s("Link folder")}, view.get(),
                  [&](const QList<QUrl>& urls) { answers.append(urls); });
    // The view goes before the event loop has run again, so the answer to the third question is
    // still pending at this point.
    view.reset();
    // Gives a late answer time to show itself. The count must stay at two.
    QTest::qWait(20);
    EXPECT_EQ(answers.size(), 2);
    EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString();

    // A second engine with no chooser set gives null and one warning. The trap was still empty
    // just above, so that one warning belongs to this lookup.
    QQmlEngine bare;
    std::unique_ptr<QObject> other = make(bare, "Item {}");
    EXPECT_EQ(fileChooserOf(other.get()), nullptr);
    EXPECT_EQ(trap.warnings().size(), 1);
}

#include "view_services_test.moc"
