// The QML files on real engines, offscreen with the software scene graph:
// each loads without a QML warning and shows what its model says.
#include "environment.h"
#include "fake_update_steps.h"
#include "hub_process.h"
#include "pieces/env.h"
#include "pieces/icons.h"
#include "pieces/level_models.h"
#include "pieces/ombrel_ui.h"
#include "pieces/theme.h"
#include "settings/invitations_model.h"
#include "settings/settings_model.h"
#include "setup/setup_model.h"
#include "shell/root_model.h"
#include "shell/sidebar_model.h"
#include "store.h"
#include "team_world.h"
#include "texts.h"
#include "ui_support.h"

#include <QClipboard>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPainter>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QQmlAbstractUrlInterceptor>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlProperty>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace ombrel;
using testing_support::WarningTrap;

namespace {

// Looks the object up by name and casts it, so a missing object and one of another type both end
// as a null pointer and a recorded failure. The failure does not stop the test, which is why
// callers assert on the result before they use it. Checks that something does not exist call
// searchByName directly, because this helper would fail the test in exactly the case they hope
// for.
template <class T = QObject>
T* findObject(QObject* root, const char* name) {
    T* found = qobject_cast<T*>(testing_support::searchByName(root, QString::fromUtf8(name)));
    EXPECT_TRUE(found) << "no " << name;
    return found;
}

// Signed in and connected, with one chat (process 7) pinned as the receiver.
Status withPinnedChat(const QString& name) {
    Status status;
    status.signedIn = true;
    status.connected = true;
    status.receiving = s("on");
    status.pinned = true;
    // The receiver has to equal the pid of the session listed below. The settings test depends on
    // that match to show the pinned chat by its name, "Always proj".
    status.receiver = 7;
    status.sessions = {Session{.pid = 7, .name = name, .active = true, .receiving = true}};
    return status;
}

// The engine, the Store and the warning trap of one test; the test fails on
// any warning while they live.
class Views : public ::testing::Test {
protected:
    // The module's types and the Store must be known to the engine before a component is compiled
    // on it, so this happens in the constructor, ahead of the code of a derived fixture and of the
    // test itself.
    Views() { registerOmbrelUi(engine, store); }
    // A derived fixture's members are gone by the time this body runs, so warnings raised while
    // the main window is torn down still count. The engine and the Store are members of this class
    // and are destroyed after the check. A test that provokes a warning on purpose has to clear
    // the trap before it ends.
    ~Views() override { EXPECT_TRUE(trap.warnings().isEmpty()) << trap.warnings().join(u'\n').toStdString(); }

    // A QML text made into a window of its own, shown.
    std::unique_ptr<QQuickWindow> show(const QByteArray& qml, int width = 800, int height = 500) {
        // Compiles and creates the window in one go, since setData takes the text directly and the
        // given address only serves as its base. A text that does not compile leaves no object:
        // the error is recorded here, a null pointer comes back, and the test stops at its own
        // ASSERT_TRUE(window).
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport QtQuick.Layouts\nimport Ombrel\nApplicationWindow {\n" + qml + "\n}",
                          QUrl(QStringLiteral("qrc:/test/View.qml")));
        std::unique_ptr<QObject> made(component.create());
        EXPECT_TRUE(made) << component.errorString().toStdString();
        // Ownership moves from the general pointer to the window's pointer. The wrapping text
        // makes the root an ApplicationWindow, so the cast succeeds whenever an object was created
        // at all.
        auto window = std::unique_ptr<QQuickWindow>(qobject_cast<QQuickWindow*>(made.release()));
        if (window) {
            window->resize(width, height);
            window->show();
            // Tests click and read positions straight after this call, so the window has to be
            // exposed first. Items placed by a layout may need a further wait for their size, as
            // several tests below do.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        }
        return window;
    }

    // The order of these four matters. They are built from top to bottom and destroyed from bottom
    // to top, so the engine, which was given the Store, goes first, then the Store, then the trap
    // that listens to both, and the place last.
    testing_support::HubPlace place;
    WarningTrap trap;
    Store store;
    QQmlEngine engine;
};

class MainWindow : public Views {
protected:
    // A constructor cannot use the ASSERT macros, as they return a value-less result from a
    // function. A failed load is therefore recorded with EXPECT and the constructor returns early,
    // leaving root and model null. That is why the tests on this fixture begin by asserting on the
    // model or the window.
    MainWindow() {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ombrel/Main.qml")));
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_TRUE(window) << component.errorString().toStdString();
        if (!window)
            return;
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        root = findObject<QQuickItem>(window.get(), "rootView");
        model = root ? root->property("model").value<RootModel*>() : nullptr;
        EXPECT_TRUE(model);
    }

    // The name of the view in the content slot.
    QString shownSlot() {
        // The slot is a loader, so the view is its "item" property and not a child found by name.
        // An empty slot gives an empty text, which no expected view name equals.
        auto* content = findObject<QQuickItem>(root, "content");
        QQuickItem* item = content ? content->property("item").value<QQuickItem*>() : nullptr;
        return item ? item->property("name").toString() : QString();
    }

    // The window belongs to the derived class and so is destroyed before the engine that made it.
    // The two raw pointers below point into this window and are valid only while it lives.
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* root = nullptr;
    RootModel* model = nullptr;
};

// Loads one file after another on the same engine and checks the trap after each, so that a
// warning is reported with the name of the file that caused it. Being compiled is not enough here:
// the object is created, completed and given a turn of the event loop, which is when bindings and
// delayed calls would complain.
TEST_F(Views, EveryQmlFileOfTheModuleLoads) {
    QStringList files;
    for (QDirIterator it(QStringLiteral(":/Ombrel"), {QStringLiteral("*.qml")}, QDir::Files); it.hasNext();)
        files.append(it.next());
    files.sort();
    // A listing that came back empty would let the loop below pass without testing anything. The
    // lower bound turns that into a failure, and the sorted list is printed with it.
    EXPECT_GE(files.size(), 20) << files.join(u' ').toStdString();
    for (const QString& file : files) {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + file));
        ASSERT_TRUE(component.isReady()) << file.toStdString() << ": " << component.errorString().toStdString();
        // Items go into a window, as they would be shown.
        QQuickWindow host;
        // Creation is split in two so that the parent can be set in between. An item gets its
        // window before its completion handlers run, whereas create() would run them while the
        // item still stood alone.
        std::unique_ptr<QObject> made(component.beginCreate(engine.rootContext()));
        ASSERT_TRUE(made) << file.toStdString() << ": " << component.errorString().toStdString();
        // Three kinds of root need different homes. An item is placed under the host visually but
        // stays owned by the pointer. A window is left on its own. Anything else becomes a QObject
        // child of the host's content item.
        if (auto* item = qobject_cast<QQuickItem*>(made.get()))
            item->setParentItem(host.contentItem());
        else if (!qobject_cast<QWindow*>(made.get()))
            made->setParent(host.contentItem());
        component.completeCreate();
        QCoreApplication::processEvents();
        // Only the third kind has the content item as its QObject parent, and two owners would
        // delete it twice, so the pointer lets go. Items stay with the pointer, which was declared
        // after the host and therefore deletes them while the host still exists.
        if (made && made->parent() == host.contentItem())
            made.release();  // the host deletes it
        EXPECT_TRUE(trap.warnings().isEmpty())
            << file.toStdString() << ": " << trap.warnings().join(u'\n').toStdString();
        // Clearing lets the next file start without this one's warnings, and keeps the fixture's
        // final check from reporting them a second time.
        trap.clear();
    }
}

TEST_F(MainWindow, IsTheMainWindowWithTheRootView) {
    ASSERT_TRUE(window);
    EXPECT_EQ(window->objectName(), s("main"));
    EXPECT_EQ(window->title(), s("Ombrel"));
    EXPECT_EQ(window->size(), QSize(820, 560));
    EXPECT_EQ(window->minimumSize(), QSize(434, 317));
    EXPECT_EQ(window->color(), Theme::instance().canvas());
    // Nothing has been put into the Store at this point, so this is the view for a fresh start
    // with no status: the chats, not the setup page.
    EXPECT_EQ(shownSlot(), s("ChatsView"));
}

TEST_F(MainWindow, TheContentFollowsTheGateAndThePane) {
    ASSERT_TRUE(model);
    const struct {
        // An empty value stands for no status at all, which is different from a status that says
        // signed out. The first row shows the difference: without a status the pane is shown even
        // though setup is not done, while a signed-out status brings the setup page even though it
        // is done.
        std::optional<bool> signedIn;
        bool setupDone;
        Pane pane;
        const char* slot;
    } cases[] = {
        {std::nullopt, false, Pane::parts, "PartsView"},
        {false, true, Pane::chats, "SetupView"},
        {true, false, Pane::chats, "SetupView"},
        {true, true, Pane::environment, "EnvironmentView"},
        {true, true, Pane::chats, "ChatsView"},
    };
    // All rows run on one window, so each one also tests the change from the row before it. The
    // slot is read right after the Store is written, without a wait, so the content has to switch
    // within the setters.
    for (const auto& c : cases) {
        Status status;
        status.signedIn = c.signedIn.value_or(false);
        store.setStatus(c.signedIn ? std::optional(status) : std::nullopt);
        store.setSetupDone(c.setupDone);
        store.setPane(c.pane);
        EXPECT_EQ(shownSlot(), s(c.slot));
    }
}

TEST_F(MainWindow, ThePickerNarrowsBelowSixHundred) {
    ASSERT_TRUE(window);
    auto* picker = findObject<QQuickItem>(root, "panePicker");
    auto* segments = findObject<QQuickItem>(root, "paneSegments");
    auto* menu = findObject<QQuickItem>(root, "paneMenu");
    ASSERT_TRUE(picker && segments && menu);
    const struct {
        int width;
        bool compact;
        // The limit is below 600, not at it: 600 still has the wide picker of 280 and 599 has the
        // menu of 120. The width 600 comes a second time after 599 to show that the wide form
        // returns.
        double pickerWidth;
    } cases[] = {{820, false, 280}, {600, false, 280}, {599, true, 120}, {600, false, 280}};
    for (const auto& c : cases) {
        window->resize(c.width, 560);
        // The resize reaches the root view through the window system, so the model's flag is
        // waited for. Once it has changed, the widths and the visibility below must already agree
        // with it.
        EXPECT_TRUE(QTest::qWaitFor([&] { return model->compact() == c.compact; }, 5000)) << c.width;
        EXPECT_EQ(picker->width(), c.pickerWidth) << c.width;
        EXPECT_EQ(segments->isVisible(), !c.compact) << c.width;
        EXPECT_EQ(menu->isVisible(), c.compact) << c.width;
    }
    // Picking in the narrow menu switches the pane.
    window->resize(500, 560);
    ASSERT_TRUE(QTest::qWaitFor([&] { return model->compact(); }, 5000));
    // Emitting the signal stands in for a choice from the open list. The entry with index 2 has to
    // lead to the environment pane.
    QMetaObject::invokeMethod(menu, "activated", Q_ARG(int, 2));
    EXPECT_EQ(store.pane(), Pane::environment);
}

TEST_F(MainWindow, TheToolbarShowsTheModelsButtons) {
    ASSERT_TRUE(model);
    auto* update = findObject<QQuickItem>(root, "updateButton");
    auto* invitations = findObject<QQuickItem>(root, "invitationsButton");
    auto* newMessage = findObject<QQuickItem>(root, "newMessageButton");
    auto* settings = findObject<QQuickItem>(root, "settingsButton");
    ASSERT_TRUE(update && invitations && newMessage && settings);
    // Without a status, three buttons are held back and the settings stay reachable. The update
    // button is hidden because there is no offer, while the invitations and new-message buttons
    // are shown disabled.
    EXPECT_FALSE(update->isVisible());
    EXPECT_FALSE(invitations->isEnabled());
    EXPECT_FALSE(newMessage->isEnabled());
    EXPECT_TRUE(settings->isEnabled());
    EXPECT_EQ(invitations->property("symbol").toString(), s("bell"));

    // Signing in, two invitations and an offer arrive in three separate writes, and the buttons
    // are checked once all three are in. The count in the title comes from the list, and the
    // symbol changes from the plain bell to the one with a badge.
    Status status;
    status.signedIn = true;
    store.setStatus(status);
    Threads threads;
    threads.invitations = QList<Invitation>{Invitation{.id = s("1"), .team = s("t")}, Invitation{.id = s("2"), .team = s("t")}};
    store.setThreads(threads);
    store.setUpdate(UpdateOffer{.version = s("2.7.0")});
    EXPECT_TRUE(update->isVisible());
    EXPECT_EQ(update->property("title").toString(), s("Update to Ombrel 2.7.0"));
    EXPECT_TRUE(invitations->isEnabled());
    EXPECT_EQ(invitations->property("title").toString(), s("Invitations (2 waiting)"));
    EXPECT_EQ(invitations->property("symbol").toString(), s("bell.badge"));
    EXPECT_TRUE(newMessage->isEnabled());
    // The update button stands before the invitations button.
    EXPECT_TRUE(QTest::qWaitFor([&] { return update->x() < invitations->x(); }, 5000));

    // The settings popover opens from its button and its closing clears the
    // model's flag.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, settings->mapToScene(QPointF(16, 14)).toPoint());
    // The flag is set by the click itself and can be read at once. The popover opens with a
    // transition, so its "opened" property has to be waited for.
    EXPECT_TRUE(model->settings());
    auto* popover = findObject<QObject>(root, "settingsPopover");
    ASSERT_TRUE(popover);
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 5000));
    // The popover is closed from its own side here, not through the model. The flag has to follow,
    // or the model would go on claiming that the settings are open.
    QMetaObject::invokeMethod(popover, "close");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !model->settings(); }, 5000));

    // New message opens the sheet.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, newMessage->mapToScene(QPointF(16, 14)).toPoint());
    EXPECT_TRUE(store.composing());
}

// The update form and the settings' updates section on the same Store,
// through their buttons.
TEST_F(Views, TheUpdateFormShowsTheOfferAndInstallsIt) {
    auto fake = std::make_unique<testing_support::FakeUpdateSteps>();
    // The Store takes over the fake, and this plain pointer is kept to steer it and to read its
    // counters. It is usable for as long as the Store keeps these steps.
    testing_support::FakeUpdateSteps* steps = fake.get();
    // A held download stays unfinished until the gate opens. Without it the progress row might be
    // gone again before the test could look at it.
    steps->holdDownloads = true;
    store.setUpdateSteps(std::move(fake));
    auto window = show("UpdateView { objectName: \"form\" }");
    ASSERT_TRUE(window);
    auto* form = findObject<QQuickItem>(window.get(), "form");
    ASSERT_TRUE(form);
    // The form takes its height from the offer, so with none it needs no room at all. The width of
    // 360 and a real height appear once the offer is set below.
    EXPECT_EQ(form->implicitHeight(), 0) << "empty while nothing is on offer";

    store.setUpdate(UpdateOffer{.version = s("1.0.1"), .notes = s("Faster start.")});
    EXPECT_EQ(form->implicitWidth(), 360);
    EXPECT_GT(form->implicitHeight(), 0);
    EXPECT_EQ(findObject<QQuickItem>(form, "updateHeadline")->property("text").toString(), s("Ombrel 1.0.1 is ready"));
    EXPECT_TRUE(findObject<QQuickItem>(form, "updateDetail")->property("text").toString().startsWith(u"You have 1.0.0. "));
    auto* notes = findObject<QQuickItem>(form, "updateNotes");
    EXPECT_TRUE(notes->isVisible());
    EXPECT_EQ(notes->property("text").toString(), s("Faster start."));
    // The form's row is the offer's alone: no version or check rows.
    EXPECT_FALSE(findObject<QQuickItem>(form, "updatesTitle")->isVisible());
    EXPECT_FALSE(findObject<QQuickItem>(form, "checkRow")->isVisible());

    auto* install = findObject<QQuickItem>(form, "installButton");
    auto* progress = findObject<QQuickItem>(form, "progressRow");
    ASSERT_TRUE(install && progress);
    EXPECT_TRUE(install->isVisible());
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(install->property("text").toString(), s("Install Ombrel 1.0.1"));
    // The middle of the button is computed from its size, and a button that the layout has not
    // reached yet has a width of zero. Clicking then would miss it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return install->width() > 0; }, 5000));
    QTest::mouseClick(window.get(), Qt::LeftButton, {},
                      install->mapToScene(QPointF(install->width() / 2, install->height() / 2)).toPoint());
    // The fake counts the downloads asked of it. A count of one after one click shows that the
    // click arrived, and the rows below are then checked while that download is still held.
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps->downloads == 1; }, 5000));
    EXPECT_FALSE(install->isVisible());
    EXPECT_TRUE(progress->isVisible());
    EXPECT_EQ(findObject<QQuickItem>(form, "progressText")->property("text").toString(), s("Downloading Ombrel 1.0.1"));

    // A failure: the button again, the reason under it.
    steps->downloadFailure = UpdateStepError(s("The update did not download. The server answered 500."));
    steps->downloadGate.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return install->isVisible(); }, 5000));
    auto* problem = findObject<QQuickItem>(form, "updateProblem");
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->property("text").toString(), s("The update did not download. The server answered 500."));
}

TEST_F(Views, TheUpdatesSectionShowsTheCheckAndItsOutcome) {
    auto fake = std::make_unique<testing_support::FakeUpdateSteps>();
    testing_support::FakeUpdateSteps* steps = fake.get();
    // A build without a version of its own is shown as "Development build" in the version row, so
    // the section has to cope with a missing version and still offer the check.
    steps->version = std::nullopt;
    store.setUpdateSteps(std::move(fake));
    auto window = show("UpdateStatus { objectName: \"section\"; width: 400 }");
    ASSERT_TRUE(window);
    auto* section = findObject<QQuickItem>(window.get(), "section");
    ASSERT_TRUE(section);
    EXPECT_EQ(findObject<QQuickItem>(section, "updatesTitle")->property("text").toString(), s("Updates"));
    EXPECT_EQ(findObject<QQuickItem>(section, "updateVersion")->property("text").toString(), s("Development build"));
    auto* status = findObject<QQuickItem>(section, "checkStatus");
    auto* check = findObject<QQuickItem>(section, "checkButton");
    auto* problem = findObject<QQuickItem>(section, "updateProblem");
    ASSERT_TRUE(status && check && problem);
    EXPECT_EQ(status->property("text").toString(), s("Not checked yet"));
    EXPECT_FALSE(problem->isVisible());

    // A check that fails says so, never that the app is up to date.
    steps->checkFailure = UpdateStepError(s("The update list is not signed by Kelvra, so it was ignored."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return check->width() > 0; }, 5000));
    // The point is taken once and used for three clicks, so the check button has to keep its place
    // while the status and the problem line beside it change.
    const QPoint middle = check->mapToScene(QPointF(check->width() / 2, check->height() / 2)).toPoint();
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps->checks == 1; }, 5000));
    EXPECT_EQ(status->property("text").toString(), s("Could not check for updates"));
    EXPECT_TRUE(problem->isVisible());
    EXPECT_EQ(problem->property("text").toString(), s("The update list is not signed by Kelvra, so it was ignored."));

    // With the failure taken away, the second check finds no offer and no error. Only this
    // combination may read "up to date", and the old problem has to disappear with it.
    steps->checkFailure = std::nullopt;
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle);
    // The counter has to reach exactly the number of clicks so far. That ties each set of texts
    // below to its own check and not to the one before.
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps->checks == 2; }, 5000));
    EXPECT_EQ(status->property("text").toString(), s("Ombrel is up to date"));
    EXPECT_FALSE(problem->isVisible());

    // An offer replaces the check row with its own.
    steps->offer = UpdateOffer{.version = s("1.0.1")};
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, middle);
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps->checks == 3; }, 5000));
    EXPECT_FALSE(findObject<QQuickItem>(section, "checkRow")->isVisible());
    EXPECT_TRUE(findObject<QQuickItem>(section, "installButton")->isVisible());
}

TEST_F(MainWindow, TheUpdateButtonOpensTheUpdateForm) {
    ASSERT_TRUE(model);
    store.setUpdate(UpdateOffer{.version = s("2.7.0")});
    auto* update = findObject<QQuickItem>(root, "updateButton");
    ASSERT_TRUE(update);
    // The button becomes visible with the offer but gets its place and width from the toolbar's
    // layout a little later, so both are waited for before its position is used.
    ASSERT_TRUE(QTest::qWaitFor([&] { return update->isVisible() && update->width() > 0; }, 5000));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, update->mapToScene(QPointF(16, 14)).toPoint());
    EXPECT_TRUE(model->updates());
    auto* popover = findObject<QObject>(root, "updatePopover");
    ASSERT_TRUE(popover);
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 5000));
    // The headline is looked up below the popover and only after it has opened, because the
    // content is made at the first opening and could not be found earlier.
    auto* headline = findObject<QQuickItem>(popover, "updateHeadline");
    ASSERT_TRUE(headline);
    EXPECT_EQ(headline->property("text").toString(), s("Ombrel 2.7.0 is ready"));
    // The offer going closes it.
    store.setUpdate(std::nullopt);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !popover->property("opened").toBool(); }, 5000));
}

TEST_F(MainWindow, TheProblemLineShowsOverEveryViewAlike) {
    ASSERT_TRUE(model);
    auto* line = findObject<QQuickItem>(root, "problemLine");
    auto* text = findObject<QQuickItem>(root, "problemText");
    auto* content = findObject<QQuickItem>(root, "content");
    ASSERT_TRUE(line && text && content);
    // Two rounds on one window: signed in, which shows a pane, and then signed out, which shows
    // the setup page. The line belongs to the root view, so both must give way to it in the same
    // manner.
    for (const bool setup : {false, true}) {
        Status status;
        status.signedIn = !setup;
        store.setStatus(status);
        store.setSetupDone(true);
        EXPECT_FALSE(line->isVisible());
        // The content's top plus its height has to equal the root's height while there is no
        // problem. With one, the line takes the bottom edge and the content must end exactly where
        // the line starts, so that neither covers the other.
        EXPECT_EQ(content->height() + content->y(), root->height()) << "the content reaches the bottom";
        store.setProblem(s("The request timed out."));
        EXPECT_TRUE(line->isVisible());
        EXPECT_EQ(text->property("text").toString(), s("The request timed out."));
        EXPECT_EQ(line->y() + line->height(), root->height());
        EXPECT_EQ(content->y() + content->height(), line->y()) << "the content ends above the line";
        EXPECT_EQ(line->property("color").value<QColor>(), Theme::instance().sidebar());
        // The next round starts by expecting a hidden line, so the problem is taken back here.
        store.setProblem(std::nullopt);
    }
}

// The toolbar's popovers and the new-message sheet are not on the first
// screen: their views are made when each first opens, not with the window,
// and kept from then on, so a sheet opened again is the same view with what
// was typed into it.
TEST_F(MainWindow, SheetViewsAreMadeWhenFirstOpenedAndKept) {
    ASSERT_TRUE(model);
    // The update popover closes itself when there is no offer, as the test of the update button
    // shows. The offer has to be in place before that popover can be opened and kept open.
    store.setUpdate(UpdateOffer{.version = s("2.7.0")});
    struct Sheet {
        const char* popover;
        const char* view;
        // Opens or closes the sheet by its own flag. The three popovers hang on flags of the root
        // model, while the new-message sheet follows the Store.
        std::function<void(bool)> show;
    };
    const std::vector<Sheet> sheets{
        {"settingsPopover", "settingsView", [&](bool on) { model->setSettings(on); }},
        {"invitationsPopover", "invitationsView", [&](bool on) { model->setInvites(on); }},
        {"updatePopover", "updateHeadline", [&](bool on) { model->setUpdates(on); }},
        {"composeSheet", "composeView", [&](bool on) { store.setComposing(on); }},
    };
    // All four views are looked for before the first sheet opens. Inside the next loop the check
    // would come too late for the sheets opened by then.
    for (const Sheet& sheet : sheets)
        EXPECT_FALSE(testing_support::searchByName(window.get(), s(sheet.view))) << sheet.view << " made with the window";

    for (const Sheet& sheet : sheets) {
        SCOPED_TRACE(sheet.popover);
        auto* popover = findObject<QObject>(root, sheet.popover);
        ASSERT_TRUE(popover);
        sheet.show(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 5000));
        // A guarded pointer turns null when the view is destroyed. With a plain one, a new view
        // that happened to get the old address would pass for the same view in the comparison
        // below.
        QPointer<QObject> view = findObject<QObject>(popover, sheet.view);
        ASSERT_TRUE(view);
        auto* shown = qobject_cast<QQuickItem*>(view.data());
        ASSERT_TRUE(shown);
        EXPECT_TRUE(QTest::qWaitFor([&] { return shown->isVisible() && shown->width() > 0 && shown->height() > 0; }, 5000));
        sheet.show(false);
        // "opened" turns false as soon as the closing begins, while "visible" stays true until the
        // transition has ended. Waiting for the latter makes sure that the sheet is really gone
        // before it is opened again.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !popover->property("visible").toBool(); }, 5000));
        sheet.show(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 5000));
        EXPECT_EQ(view.data(), testing_support::searchByName(popover, s(sheet.view))) << "made again";
        sheet.show(false);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !popover->property("visible").toBool(); }, 5000));
    }
}

// The names of the QML files an engine reads.
class ReadFiles : public QQmlAbstractUrlInterceptor {
public:
    // The engine asks here for every address it resolves. Returning the address unchanged leaves
    // loading as it is, so this class only listens. Other kinds, such as scripts and qmldir files,
    // are not recorded, and only the last part of the address is kept.
    QUrl intercept(const QUrl& url, DataType type) override {
        if (type == QmlFile)
            names.insert(url.fileName());
        return url;
    }
    QSet<QString> names;
};

// Every file read before the first frame delays it: the window reads the
// pane it shows and no other, and none of the sheets' views until one opens.
TEST_F(Views, TheWindowReadsThePaneItShowsAndTheSheetsWhenOpened) {
    // The listener must be installed before the window is created, or the files of the first
    // screen would be missed. The main-window fixture has its window before the test begins, so
    // this test makes the window itself.
    ReadFiles read;
    engine.addUrlInterceptor(&read);
    // The engine outlives this test body and would be left with a pointer to a listener that is
    // gone. The guard is declared after the listener and before the window, so on leaving, the
    // window goes first, then the registration, then the listener.
    const auto done = qScopeGuard([&] { engine.removeUrlInterceptor(&read); });
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Ombrel/Main.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_TRUE(read.names.contains(s("RootView.qml")));
    EXPECT_TRUE(read.names.contains(s("ChatsView.qml")));
    // No chat is open: the conversation's view waits too.
    const char* later[] = {"PartsView.qml",    "EnvironmentView.qml", "SetupView.qml",  "SettingsView.qml",
                           "InvitationsView.qml", "UpdateView.qml",   "ThreadDetail.qml", "ComposeView.qml"};
    // The two positive checks above give this loop its meaning: they show that the listener works,
    // so a name missing from its set really was not read.
    for (const char* file : later)
        EXPECT_FALSE(read.names.contains(s(file))) << file << " read with the window";

    // Switching the pane reads its file within the setter, so the name is there without a wait.
    // The environment pane is checked again at the end and must still be unread after the parts
    // pane and the settings.
    store.setPane(Pane::parts);
    EXPECT_TRUE(read.names.contains(s("PartsView.qml")));
    EXPECT_TRUE(findObject<QQuickItem>(window.get(), "partsView"));
    auto* root = findObject<QQuickItem>(window.get(), "rootView");
    ASSERT_TRUE(root);
    auto* model = root->property("model").value<RootModel*>();
    ASSERT_TRUE(model);
    model->setSettings(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return findObject<QQuickItem>(window.get(), "settingsView") != nullptr; }, 5000));
    EXPECT_TRUE(read.names.contains(s("SettingsView.qml")));
    EXPECT_FALSE(read.names.contains(s("EnvironmentView.qml")));
    model->setSettings(false);
}

TEST_F(MainWindow, SheetsAndTheLeaveDialogFollowTheStore) {
    ASSERT_TRUE(model);
    auto* compose = findObject<QObject>(root, "composeSheet");
    auto* card = findObject<QObject>(root, "guideCardSheet");
    auto* leave = findObject<QObject>(root, "leaveDialog");
    ASSERT_TRUE(compose && card && leave);

    // The recipients are set before the sheet opens, as a caller would do it. Closing with Escape
    // has to clear them too, or the next new message would start with somebody else's recipients.
    store.setComposeTo({s("ana")});
    store.setComposing(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return compose->property("opened").toBool(); }, 5000));
    // Escape closes the sheet, which clears the presets.
    QTest::keyClick(window.get(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store.composing(); }, 5000));
    EXPECT_TRUE(store.composeTo().isEmpty());

    store.setGuideCard(GuideCard{.id = QUuid::createUuid(), .team = s("Core")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->property("opened").toBool(); }, 5000));
    QMetaObject::invokeMethod(card, "close");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store.guideCard(); }, 5000));

    QStringList left;
    // The recorder takes the place of the real leaving and keeps the ids it is given. It refers to
    // the list above, which lives to the end of this test, and no team has to be left for the
    // dialog to be tested.
    model->setLeaveAction([&](const QString& team) { left.append(team); });
    // The flag for being the only member decides both the button's text and the warning. The
    // dialog shows the label, "Ops", while the action must receive the id, "t-9".
    store.setLeaving(LeaveAsk{.team = s("t-9"), .label = s("Ops"), .alone = true});
    EXPECT_TRUE(QTest::qWaitFor([&] { return leave->property("opened").toBool(); }, 5000));
    EXPECT_EQ(leave->property("title").toString(), s("Leave Ops?"));
    auto* button = findObject<QQuickItem>(window.get(), "leaveButton");
    auto* message = findObject<QQuickItem>(window.get(), "leaveMessage");
    ASSERT_TRUE(button && message);
    EXPECT_EQ(button->property("text").toString(), s("Leave and delete"));
    EXPECT_EQ(message->property("text").toString(),
              s("You are its only member, so the team is deleted with its conversations, notes and files."));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, button->mapToScene(QPointF(10, 10)).toPoint());
    // Comparing the whole list shows that the action ran once and with the right id. The Store's
    // ask is cleared after it, which is what closes the dialog for good.
    EXPECT_EQ(left, QStringList{s("t-9")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store.leaving(); }, 5000));

    // Cancelled: the ask is cleared all the same.
    store.setLeaving(LeaveAsk{.team = s("t-9"), .label = s("Ops")});
    EXPECT_TRUE(QTest::qWaitFor([&] { return leave->property("opened").toBool(); }, 5000));
    auto* cancel = findObject<QQuickItem>(window.get(), "leaveCancel");
    ASSERT_TRUE(cancel);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, cancel->mapToScene(QPointF(10, 10)).toPoint());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store.leaving(); }, 5000));
    // The list still has the one entry from the first round, so cancelling has cleared the ask
    // without leaving the team.
    EXPECT_EQ(left.size(), 1);
}

TEST_F(MainWindow, TheGuideCardShowsItsKindsSectionsAndReturnPutsItAway) {
    ASSERT_TRUE(model);
    auto* sheet = findObject<QObject>(root, "guideCardSheet");
    ASSERT_TRUE(sheet);
    const struct {
        GuideCard::Kind kind;
        bool invited;
        // The caption and the section about teammates belong to the card of a created team, with
        // or without an invitation. A joined team's card has neither and is therefore shorter,
        // which is what makes the size checks below worthwhile.
        bool caption, teammates;
    } cases[] = {
        {GuideCard::Kind::joined, false, false, false},
        {GuideCard::Kind::created, false, true, true},
        {GuideCard::Kind::created, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.kind) * 10 + int(c.invited));
        store.setGuideCard(GuideCard{.id = QUuid::createUuid(), .kind = c.kind, .invited = c.invited,
                                     .team = s("Launch"), .teammate = s("ann")});
        ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->property("opened").toBool(); }, 5000));
        // The card is looked up again in each round, after the sheet has opened, so that the
        // checks apply to the view that shows the current card.
        auto* card = findObject<QQuickItem>(window.get(), "guideCardView");
        ASSERT_TRUE(card);
        EXPECT_EQ(card->width(), 460);
        EXPECT_EQ(findObject<QQuickItem>(card, "cardCaption")->isVisible(), c.caption);
        EXPECT_EQ(findObject<QQuickItem>(card, "cardTeammates")->isVisible(), c.teammates);
        auto* example = findObject<QQuickItem>(card, "cardExample");
        EXPECT_TRUE(example->property("selectByMouse").toBool()) << "the example can be copied";
        EXPECT_TRUE(example->property("readOnly").toBool());
        // The sheet takes the card's size, sections and button included.
        auto* gotIt = findObject<QQuickItem>(card, "gotItButton");
        ASSERT_TRUE(gotIt);
        EXPECT_EQ(card->height(), card->implicitHeight());
        EXPECT_GE(sheet->property("availableHeight").toDouble(), card->height());
        // The lower edge of the button is expressed in the card's coordinates and must not lie
        // below the card's height. Together with the two checks above it shows that the sheet has
        // room for the entire card and does not cut its button off.
        EXPECT_LE(gotIt->mapToItem(card, QPointF(0, gotIt->height())).y(), card->height());
        // Return is "Got it".
        QTest::keyClick(window.get(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store.guideCard(); }, 5000));
        // The card leaves the Store before the sheet has closed. Going on at once would let the
        // next round's wait for "opened" be satisfied by the sheet of this round.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->property("opened").toBool(); }, 5000));
    }
}

TEST_F(MainWindow, TheSpotlightSurroundsThePublishedTarget) {
    ASSERT_TRUE(model);
    auto* spotlight = findObject<QQuickItem>(root, "spotlight");
    ASSERT_TRUE(spotlight);
    store.setPane(Pane::environment);
    // A new-team button where the environment pane would put it.
    QQuickItem target(root);
    // The item sits directly under the root view, so its position is already in the root's
    // coordinates and the expected rectangle can be written down as it is.
    target.setPosition({300, 200});
    target.setSize({90, 30});
    // The target is announced under a name together with the item itself. The root view can then
    // measure the item whenever it needs to, instead of relying on a rectangle taken once.
    QMetaObject::invokeMethod(root, "publishTarget", Q_ARG(QVariant, s("newTeam")),
                              Q_ARG(QVariant, QVariant::fromValue(&target)));
    store.setSpotlight(true);
    ASSERT_TRUE(spotlight->property("active").toBool());
    auto* shown = spotlight->property("item").value<QQuickItem*>();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->property("target").toRectF(), QRectF(300, 200, 90, 30));
    auto* toolbar = findObject<QQuickItem>(root, "toolbar");
    EXPECT_TRUE(QTest::qWaitFor([&] { return toolbar->opacity() < 0.2; }, 5000)) << "the toolbar fades";
    // The environment pane takes the hand-over at once (and opens its sheet).
    QSignalSpy starts(&store, &Store::guideStartsNewTeamChanged);
    QMetaObject::invokeMethod(shown, "start");
    EXPECT_FALSE(starts.isEmpty());
    store.setGuideStartsNewTeam(false);
    store.setSpotlight(true);
    // The start has ended the first spotlight. The item is fetched from the loader again after the
    // second one begins, because the earlier pointer may belong to an item that no longer exists.
    ASSERT_TRUE(QTest::qWaitFor([&] { return spotlight->property("item").value<QQuickItem*>(); }, 5000));
    shown = spotlight->property("item").value<QQuickItem*>();

    // It fades out where it was, then goes.
    store.setSpotlight(false);
    // The model says at once that there is no overlay, while the loader stays active for the fade.
    // The target must also keep its old rectangle during that time, or the hole would jump while
    // it fades.
    EXPECT_EQ(model->overlay(), s("none"));
    EXPECT_TRUE(spotlight->property("active").toBool());
    EXPECT_EQ(shown->property("target").toRectF(), QRectF(300, 200, 90, 30));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !spotlight->property("active").toBool(); }, 5000));
    // The target is a local object. An empty value withdraws it, so that the root view holds no
    // pointer to an item that ceases to exist at the end of the test.
    QMetaObject::invokeMethod(root, "publishTarget", Q_ARG(QVariant, s("newTeam")), Q_ARG(QVariant, QVariant()));
}

TEST_F(MainWindow, TheSpotlightFollowsItsTargetWhenTheWindowIsResized) {
    ASSERT_TRUE(model);
    auto* spotlight = findObject<QQuickItem>(root, "spotlight");
    ASSERT_TRUE(spotlight);
    store.setPane(Pane::environment);
    // A button kept 20 from the right edge inside a box that the window's
    // width moves: the button's own position never changes.
    QQuickItem box(root);
    box.setSize({100, 100});
    box.setPosition({root->width() - 100, 100});
    // The box is moved from a handler of the root's width, as an anchored toolbar would move its
    // contents. The button keeps its position of 10, 20 inside the box, so its own position
    // signals stay silent and the spotlight has to notice the parent's move.
    QObject::connect(root, &QQuickItem::widthChanged, &box, [&] { box.setX(root->width() - 100); });
    QQuickItem target(&box);
    target.setPosition({10, 20});
    target.setSize({70, 28});
    QMetaObject::invokeMethod(root, "publishTarget", Q_ARG(QVariant, s("newTeam")),
                              Q_ARG(QVariant, QVariant::fromValue(&target)));
    store.setSpotlight(true);
    auto* shown = spotlight->property("item").value<QQuickItem*>();
    ASSERT_TRUE(shown);
    // The box starts at the width minus 100 and the button 10 further in, hence the width minus
    // 90, and 100 + 20 gives 120 from the top. After the resize to 1000 the same sum gives 910.
    EXPECT_EQ(shown->property("target").toRectF(), QRectF(root->width() - 90, 120, 70, 28));
    window->resize(1000, 600);
    ASSERT_TRUE(QTest::qWaitFor([&] { return root->width() == 1000; }, 5000));
    EXPECT_EQ(shown->property("target").toRectF(), QRectF(910, 120, 70, 28));
    // Both the box and the button are local. The target is withdrawn before they go, and the
    // spotlight is put out after it.
    QMetaObject::invokeMethod(root, "publishTarget", Q_ARG(QVariant, s("newTeam")), Q_ARG(QVariant, QVariant()));
    store.setSpotlight(false);
}

// A spotlight over a button: presses on the dim go nowhere, the button
// under the hole takes its own, the note's buttons start or skip.
TEST_F(Views, TheSpotlightSwallowsPressesOutsideItsHoleAndSkips) {
    // The note's skip acts on the Store, so the spotlight must be on there for its going out to
    // mean something. The view itself is created directly below and does not depend on the root
    // view.
    store.setSpotlight(true);
    // Three layers lie on top of each other: an area that counts whatever falls through, a button
    // with its own counter, and the spotlight over both. A press that gets past the dimming layer
    // therefore shows up in one of the two counters.
    auto window = show(R"(
        property int hits: 0
        property int behind: 0
        property int started: 0
        MouseArea { anchors.fill: parent; onClicked: behind++ }
        Button { objectName: "under"; x: 300; y: 100; width: 120; height: 28; onClicked: hits++ }
        GuideSpotlight {
            objectName: "shown"
            anchors.fill: parent
            target: Qt.rect(300, 100, 120, 28)
            onStart: started++
        }
    )");
    ASSERT_TRUE(window);
    auto* spotlight = findObject<QQuickItem>(window.get(), "shown");
    ASSERT_TRUE(spotlight);
    // The hole starts large and shrinks to the target. Until it has settled, points that are
    // dimmed in the end may still lie inside the hole, and clicks on them would pass through.
    ASSERT_TRUE(QTest::qWaitFor([&] { return spotlight->property("settled").toBool(); }, 5000))
        << "the hole closes in on the target";
    auto* note = findObject<QQuickItem>(spotlight, "spotlightNote");
    ASSERT_TRUE(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return note->opacity() == 1; }, 5000));
    // The target at 300, 100 is padded by 6, which gives 294 for the left edge. Its padded bottom
    // is 100 + 28 + 6 = 134, and the gap of 12 brings the note to 146.
    EXPECT_EQ(note->position(), QPointF(294, 146)) << "below the padded target, at its left edge";
    EXPECT_EQ(findObject<QQuickItem>(note, "noteTitle")->property("text").toString(), s("Start your first team"));

    // The second point lies inside the padded rectangle but outside the pill: the left cap has its
    // centre at 314, 114 and a radius of 20, and 296, 98 is about 24 away from it. The third is at
    // the button's height, far to its right.
    for (const QPoint at : {QPoint(50, 400), QPoint(296, 98), QPoint(700, 114)})
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, at);
    EXPECT_EQ(window->property("hits").toInt(), 0);
    EXPECT_EQ(window->property("behind").toInt(), 0) << "the dimmed area swallows the clicks";
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(360, 114));
    EXPECT_EQ(window->property("hits").toInt(), 1) << "the hole lets the click reach the button";

    auto* go = findObject<QQuickItem>(note, "goButton");
    EXPECT_EQ(go->property("text").toString(), s("Start a team"));
    // Pressing the main button only reports the start to the owner of the spotlight. This owner
    // merely counts, so the spotlight stays and its skip button can still be pressed afterwards.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, go->mapToScene(QPointF(8, 8)).toPoint());
    EXPECT_EQ(window->property("started").toInt(), 1);
    QTest::mouseClick(window.get(), Qt::LeftButton, {},
                      findObject<QQuickItem>(note, "skipButton")->mapToScene(QPointF(8, 8)).toPoint());
    EXPECT_FALSE(store.spotlight());
    EXPECT_TRUE(store.guidesSeen().contains(s("start")));
}

TEST_F(Views, AdaptiveSidebarLaysOutListAndDetail) {
    // The window passes its own "narrow" flag and a row named as the toolbar to the items below
    // through the attached Env. The sidebar reads both from there, so the test can switch to the
    // compact form without resizing the window.
    auto window = show(R"(
        id: w
        property bool narrow: false
        property string picked: "a"
        Item {
            anchors.fill: parent
            Env.compactWindow: w.narrow
            Env.toolbar: bar
            Row { id: bar; objectName: "bar"; height: 30 }
            AdaptiveSidebar {
                objectName: "adaptive"
                y: 40
                width: w.width
                height: w.height - 40
                listName: "Conversations"
                selection: w.picked
                sidebar: Component { Rectangle { objectName: "list"; color: "red" } }
                detail: Component { Rectangle { objectName: "detailView"; color: "blue" } }
            }
        }
    )");
    ASSERT_TRUE(window);
    auto* adaptive = findObject<QQuickItem>(window.get(), "adaptive");
    auto* list = findObject<QQuickItem>(window.get(), "inlineList");
    auto* detail = findObject<QQuickItem>(window.get(), "detail");
    auto* button = findObject<QQuickItem>(window.get(), "sidebarButton");
    auto* bar = findObject<QQuickItem>(window.get(), "bar");
    ASSERT_TRUE(adaptive && list && detail && button && bar);
    auto* model = adaptive->property("model").value<SidebarModel*>();
    ASSERT_TRUE(model);

    EXPECT_EQ(button->parentItem(), bar) << "the button goes into the toolbar";
    EXPECT_EQ(button->property("title").toString(), s("Hide sidebar"));
    EXPECT_EQ(list->width(), 250);
    // The list takes 250 and the divider 1, so the detail starts at 251 and has 800 - 251 = 549
    // left.
    EXPECT_EQ(detail->x(), 251) << "a divider and no gap";
    EXPECT_EQ(detail->width(), 800 - 251);

    // Folded: the detail takes the whole width.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, button->mapToScene(QPointF(10, 10)).toPoint());
    EXPECT_TRUE(model->folded());
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(detail->x(), 0);
    EXPECT_EQ(button->property("title").toString(), s("Show sidebar"));
    // Unfolded again through the model, so that the narrow part starts from the normal state and
    // the list's absence there has the narrow window as its only cause.
    model->toggle();

    // Narrow: no inline list; the button opens a 250 by 320 popover.
    window->setProperty("narrow", true);
    EXPECT_TRUE(model->compact());
    EXPECT_FALSE(list->isVisible());
    // The title is built from the name given to the list, with its first letter made small. In the
    // narrow form the button offers to show the list in a popover and no longer folds anything.
    EXPECT_EQ(button->property("title").toString(), s("Show conversations"));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, button->mapToScene(QPointF(10, 10)).toPoint());
    auto* popover = findObject<QObject>(window.get(), "sidebarPopover");
    ASSERT_TRUE(popover);
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 5000));
    EXPECT_EQ(popover->property("width").toDouble(), 250);
    EXPECT_EQ(popover->property("height").toDouble(), 320);
    // Picking another item closes it.
    window->setProperty("picked", s("b"));
    // The change of the selection is what closes the popover. The model's flag has to fall with
    // it, otherwise the list would count as showing when the window becomes wide again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !popover->property("visible").toBool(); }, 5000));
    EXPECT_FALSE(model->showingList());

    // Wide again: the list is back inline.
    window->setProperty("narrow", false);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(list->width(), 250);
}

TEST_F(Views, SharedStylesFollowTheTheme) {
    auto window = show(R"(
        Column {
            SendButton { objectName: "send"; text: "Send" }
            SendButton { objectName: "sendOff"; text: "Sending…"; enabled: false }
            SidebarSurface { objectName: "surface"; width: 250; height: 60
                ListView {
                    anchors.fill: parent
                    model: 2
                    delegate: SidebarRow {
                        objectName: "row" + index
                        picked: index === 1
                        onPick: pickedRows.push(index)
                        Text { text: "Row " + index }
                    }
                }
            }
        }
        property var pickedRows: []
    )");
    ASSERT_TRUE(window);
    Theme& theme = Theme::instance();
    auto* send = findObject<QQuickItem>(window.get(), "send");
    auto* off = findObject<QQuickItem>(window.get(), "sendOff");
    auto* surface = findObject<QQuickItem>(window.get(), "surface");
    ASSERT_TRUE(send && off && surface);
    EXPECT_EQ(send->property("textColor").value<QColor>(), theme.onAccent());
    EXPECT_EQ(send->property("fillColor").value<QColor>(), theme.accent());
    // A disabled button uses the ink for both colours, at 0.45 for the text and 0.12 for the fill.
    // The tolerance covers the rounding of a stored alpha, and the comparisons by rgb() leave the
    // alpha out, so the colour and its strength are tested apart.
    EXPECT_NEAR(off->property("textColor").value<QColor>().alphaF(), 0.45, 0.01);
    EXPECT_EQ(off->property("textColor").value<QColor>().rgb(), theme.ink().rgb());
    EXPECT_NEAR(off->property("fillColor").value<QColor>().alphaF(), 0.12, 0.01);
    EXPECT_EQ(off->property("fillColor").value<QColor>().rgb(), theme.ink().rgb());
    EXPECT_EQ(send->property("leftPadding").toDouble(), 16);
    EXPECT_EQ(send->property("topPadding").toDouble(), 5);
    EXPECT_EQ(surface->property("color").value<QColor>(), theme.sidebar());

    QQuickItem* rows[2] = {findObject<QQuickItem>(surface, "row0"), findObject<QQuickItem>(surface, "row1")};
    ASSERT_TRUE(rows[0] && rows[1]);
    EXPECT_EQ(rows[0]->width(), 250) << "the full width";
    EXPECT_EQ(rows[0]->property("fill").value<QColor>().alpha(), 0) << "clear while not picked";
    EXPECT_EQ(rows[1]->property("fill").value<QColor>(), theme.selection());
    // The point lies near the right end of a row 250 wide, well away from the short text. The pick
    // has to come from the row as a whole and not just from its label.
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, rows[0]->mapToScene(QPointF(240, 5)).toPoint());
    EXPECT_EQ(window->property("pickedRows").toList(), QVariantList{0});
}

// The shared pieces of the panes: section titles and cards, levels, the
// guide's note and the coached new-team sheet's focus.

// The scene's y of an item's text baseline.
double baselineY(QQuickItem* item) {
    // Scene coordinates make baselines comparable between items that have different parents. The
    // baseline offset is measured from the item's own top edge, so it is mapped like any other
    // point inside the item.
    return item->mapToScene(QPointF(0, item->baselineOffset())).y();
}

TEST_F(Views, SectionTitleKeepsBothLinesAndPutsItsActionsOnTheDetailsBaseline) {
    // The three titles cover the cases that differ in layout: no actions and an empty detail, two
    // text buttons, and a flat button next to one with a symbol. The plain rectangle at the end
    // stands for whatever follows a title on a page.
    auto window = show(R"(
        ColumnLayout {
            width: 420
            SectionTitle { objectName: "bare"; Layout.fillWidth: true; title: "Notes"; detail: "" }
            SectionTitle {
                objectName: "withActions"; Layout.fillWidth: true
                title: "Files"; detail: "What the team shares"
                PlainButton { objectName: "share"; text: "Share" }
                BriefButton { objectName: "add"; text: "Add" }
            }
            // As the place's files title: a flat button, a symbol button.
            SectionTitle {
                objectName: "files"; Layout.fillWidth: true
                title: "Files"; detail: "Shared with everyone on Core"
                PlainButton { objectName: "clear"; flat: true; text: "Clear" }
                SymbolButton { objectName: "choose"; symbol: "doc.badge.plus"; text: "Choose files" }
            }
            Rectangle { objectName: "below"; Layout.fillWidth: true; implicitHeight: 20 }
        }
    )");
    ASSERT_TRUE(window);
    for (const char* name : {"bare", "withActions"}) {
        auto* section = findObject<QQuickItem>(window.get(), name);
        ASSERT_TRUE(section);
        auto* title = findObject<QQuickItem>(section, "title");
        auto* detail = findObject<QQuickItem>(section, "detail");
        auto* block = findObject<QQuickItem>(section, "titleBlock");
        ASSERT_TRUE(title && detail && block);
        EXPECT_EQ(section->width(), 420) << name;
        EXPECT_EQ(block->x(), 0) << name << ": the title leads";
        // The detail line is kept even when its text is empty, so that titles with and without a
        // detail have the same height. The detail starts 2 below the title in both.
        EXPECT_GT(detail->height(), 5) << name << ": an empty detail keeps its line";
        EXPECT_EQ(detail->y(), title->height() + 2) << name;
    }
    // Without actions the spacer takes the rest of the row.
    auto* bare = findObject<QQuickItem>(window.get(), "bare");
    auto* spacer = findObject<QQuickItem>(bare, "spacer");
    ASSERT_TRUE(spacer);
    // The row is 420 wide and "Notes" is short, so more than 300 must be left for the spacer. It
    // is this spacer that pushes the actions to the trailing edge in the other titles.
    EXPECT_GT(spacer->width(), 300);

    auto* section = findObject<QQuickItem>(window.get(), "withActions");
    auto* detail = findObject<QQuickItem>(section, "detail");
    auto* share = findObject<QQuickItem>(section, "share");
    auto* add = findObject<QQuickItem>(section, "add");
    ASSERT_TRUE(detail && share && add);
    EXPECT_NEAR(add->mapToItem(section, QPointF(add->width(), 0)).x(), 420, 1) << "at the trailing edge";
    EXPECT_LT(share->mapToItem(section, QPointF(0, 0)).x(), add->mapToItem(section, QPointF(0, 0)).x());
    EXPECT_NEAR(baselineY(share), baselineY(detail), 0.5);
    EXPECT_NEAR(baselineY(add), baselineY(detail), 0.5);

    // Every button's label on the detail's baseline, the symbol button's too,
    // and the title as tall as its lowest button, so that what follows
    // starts below the buttons instead of under them.
    for (const char* name : {"withActions", "files"}) {
        auto* titled = findObject<QQuickItem>(window.get(), name);
        ASSERT_TRUE(titled);
        auto* line = findObject<QQuickItem>(titled, "detail");
        auto* actions = findObject<QQuickItem>(titled, "actions");
        ASSERT_TRUE(line && actions);
        const double bottom = titled->mapToScene(QPointF(0, titled->height())).y();
        for (QQuickItem* button : actions->childItems()) {
            SCOPED_TRACE(button->objectName().toStdString());
            // The label: the content item, or the first text inside it.
            QQuickItem* text = button->property("contentItem").value<QQuickItem*>();
            ASSERT_TRUE(text);
            if (!text->property("text").isValid())
                for (QQuickItem* child : text->childItems())
                    if (child->property("text").isValid()) {
                        text = child;
                        break;
                    }
            ASSERT_TRUE(text->property("text").isValid());
            EXPECT_NEAR(baselineY(text), baselineY(line), 0.5);
            // The button must lie within the title from top to bottom. Aligning by baseline can
            // push a tall button downwards, and unless the title grows with it, the button would
            // hang over the next item. The half pixel allows for rounding in the layout.
            EXPECT_LE(button->mapToScene(QPointF(0, button->height())).y(), bottom + 0.5);
            EXPECT_GE(button->mapToScene(QPointF(0, 0)).y(), titled->mapToScene(QPointF(0, 0)).y() - 0.5);
        }
    }
    auto* files = findObject<QQuickItem>(window.get(), "files");
    auto* below = findObject<QQuickItem>(window.get(), "below");
    auto* choose = findObject<QQuickItem>(files, "choose");
    ASSERT_TRUE(below && choose);
    EXPECT_LE(choose->mapToScene(QPointF(0, choose->height())).y(), below->mapToScene(QPointF(0, 0)).y() + 0.5)
        << "Choose files hangs over what follows the title";
}

TEST_F(Views, CardsTakeTheirWidthAndTheThemesColours) {
    auto window = show(R"(
        ColumnLayout {
            width: 500
            spacing: 8
            Card {
                objectName: "card"; Layout.fillWidth: true
                Rectangle { objectName: "row0"; Layout.fillWidth: true; implicitHeight: 30; color: "transparent" }
                Rectangle { objectName: "row1"; Layout.fillWidth: true; implicitHeight: 40; color: "transparent" }
            }
            EmptyCard { objectName: "short"; symbol: "note.text"; text: "No notes yet" }
            EmptyCard {
                objectName: "long"; symbol: "doc"
                text: "No files yet. Drop files here to share them with everyone on the team, or choose them with Share."
            }
        }
    )");
    ASSERT_TRUE(window);
    Theme& theme = Theme::instance();
    auto* card = findObject<QQuickItem>(window.get(), "card");
    ASSERT_TRUE(card);
    auto* surface = findObject<QQuickItem>(card, "surface");
    auto* border = findObject<QQuickItem>(card, "border");
    auto* row0 = findObject<QQuickItem>(card, "row0");
    auto* row1 = findObject<QQuickItem>(card, "row1");
    ASSERT_TRUE(surface && border && row0 && row1);
    // The two rows are 30 and 40 high, so a card of 70 leaves nothing for padding or spacing. The
    // second row accordingly starts at exactly 30.
    EXPECT_EQ(card->height(), 70) << "no padding and no spacing";
    EXPECT_EQ(row0->mapToItem(card, QPointF(0, 0)), QPointF(0, 0));
    EXPECT_EQ(row1->mapToItem(card, QPointF(0, 0)), QPointF(0, 30)) << "rows touch";
    EXPECT_EQ(row0->width(), 500);
    EXPECT_EQ(surface->property("radius").toDouble(), 12);
    EXPECT_EQ(border->property("radius").toDouble(), 12);
    // Siblings with the same z are painted in their order as children, so the last child lies on
    // top. A border underneath would be covered at the corners and edges by rows that have a fill.
    EXPECT_EQ(card->childItems().last(), border) << "the border is drawn over the rows";

    for (const char* name : {"short", "long"}) {
        auto* empty = findObject<QQuickItem>(window.get(), name);
        ASSERT_TRUE(empty);
        auto* symbol = findObject<QQuickItem>(empty, "symbol");
        auto* text = findObject<QQuickItem>(empty, "text");
        ASSERT_TRUE(symbol && text);
        EXPECT_EQ(empty->width(), 500) << name << ": as wide as offered";
        EXPECT_EQ(symbol->mapToItem(empty, QPointF(0, 0)).x(), 14) << name;
        // The text starts after the left margin of 14, the symbol and a gap of 10. With the
        // symbol's size of 15, checked further down, that comes to 39.
        EXPECT_EQ(text->mapToItem(empty, QPointF(0, 0)).x(), 14 + symbol->width() + 10) << name;
        EXPECT_EQ(empty->property("radius").toDouble(), 12);
        EXPECT_EQ(symbol->property("color").value<QColor>(), theme.tertiaryInk());
        EXPECT_EQ(text->property("color").value<QColor>(), theme.secondaryInk());
    }
    // The symbol is drawn in the tertiary ink over the card, no deeper.
    const QImage shot = window->grabWindow();
    for (const char* name : {"short", "long"}) {
        SCOPED_TRACE(name);
        auto* symbol = findObject<QQuickItem>(findObject<QQuickItem>(window.get(), name), "symbol");
        ASSERT_TRUE(symbol);
        EXPECT_EQ(symbol->size(), QSizeF(15, 15));
        const auto pixels = testing_support::inkPixels(shot, symbol, theme.tertiaryInk(), theme.card());
        EXPECT_GE(pixels.painted, 10);
        EXPECT_GT(pixels.inColour, 0);
        // A symbol made of overlapping shapes in a translucent ink would get darker where they
        // meet. None of its pixels may go beyond the ink as it looks over the card, while the two
        // counts above make sure that there is a drawing to judge.
        EXPECT_EQ(pixels.deeper, 0);
    }
    auto* longCard = findObject<QQuickItem>(window.get(), "long");
    auto* longText = findObject<QQuickItem>(longCard, "text");
    EXPECT_GT(longText->property("lineCount").toInt(), 1) << "a long text wraps inside the card";
    // The card's height is the wrapped text plus 14 above and 14 below. A fixed height would cut
    // off the second line.
    EXPECT_EQ(longCard->height(), longText->height() + 28);

    // The dark look changes the colours, not the views.
    auto* shortCard = findObject<QQuickItem>(window.get(), "short");
    // The theme object is shared by the whole process, so a look chosen here would stay for the
    // tests that follow. The loop takes dark first and ends on light.
    for (const Appearance look : {Appearance::dark, Appearance::light}) {
        theme.setChoice(look);
        EXPECT_EQ(surface->property("color").value<QColor>(), theme.card());
        // The border's colour is part of a grouped property. QObject::property cannot reach into
        // such a group, so it is read with QQmlProperty.
        EXPECT_EQ(QQmlProperty::read(border, s("border.color")).value<QColor>(), theme.cardStroke());
        EXPECT_EQ(shortCard->property("color").value<QColor>(), theme.card());
        EXPECT_EQ(findObject<QQuickItem>(shortCard, "text")->property("color").value<QColor>(), theme.secondaryInk());
    }
}

TEST(LevelModels, TheBadgeAndTheMenuSayWhatALevelAllows) {
    LevelBadgeModel badge;
    LevelMenuModel menu;
    // The expected texts come from the same functions that the models should use, over all levels
    // there are. The loop thus checks the connection and keeps working when a level is added,
    // while the literal texts below it pin the wording.
    for (const TeamLevel level : allTeamLevels()) {
        badge.setLevel(text(level));
        menu.setCurrent(text(level));
        EXPECT_EQ(badge.text(), levelBadgeText(level));
        EXPECT_EQ(badge.help(), levelDescription(level));
        EXPECT_EQ(menu.title(), title(level));
        EXPECT_EQ(menu.help(), levelDescription(level)) << "the menu's help follows the current level";
    }
    badge.setLevel(s("guest"));
    EXPECT_EQ(badge.text(), s("You are a guest"));
    // A level the app does not know shows as a member.
    badge.setLevel(s("owner"));
    menu.setCurrent(s("owner"));
    EXPECT_EQ(badge.text(), s("You are a member"));
    EXPECT_EQ(menu.title(), s("Member"));
}

TEST(LevelModels, TheMenusEntriesAndWhichOnesPick) {
    const struct {
        const char* current;
        QStringList choices;
        QStringList levels;  // the entries, in order
        const char* checked;  // "" for none
        QStringList picking;  // the entries whose choice calls pick
    } cases[] = {
        {"member", {s("admin"), s("member"), s("guest")}, {s("admin"), s("member"), s("guest")}, "member",
         {s("admin"), s("guest")}},
        // The current level is not offered: no checkmark, every entry picks.
        {"lead", {s("member"), s("guest")}, {s("member"), s("guest")}, "", {s("member"), s("guest")}},
        {"admin", {}, {}, "", {}},
        // Texts that name no level are left out; each level once.
        {"guest", {s("owner"), s("guest"), s("guest"), s("Admin")}, {s("guest")}, "guest", {}},
    };
    for (const auto& c : cases) {
        LevelMenuModel menu;
        menu.setCurrent(s(c.current));
        menu.setChoices(c.choices);
        QSignalSpy picked(&menu, &LevelMenuModel::picked);
        QStringList levels;
        QString checked;
        for (const QVariant& entry : menu.entries()) {
            const QVariantMap map = entry.toMap();
            // The optional is used without a test, which relies on the model to put nothing but
            // known levels into its entries. The titles and help texts are then compared with
            // those of that very level.
            const TeamLevel level = *teamLevelFrom(map[s("level")].toString());
            levels.append(map[s("level")].toString());
            EXPECT_EQ(map[s("title")].toString(), title(level));
            EXPECT_EQ(map[s("help")].toString(), levelDescription(level)) << "each entry's help is its own level's";
            if (map[s("level")] == menu.checkedLevel())
                checked += map[s("level")].toString();
            // Every entry is chosen in turn on the same model. Choosing reports the pick but does
            // not change the current level, so with "member" current the entries admin and guest
            // are reported and member stays silent, whatever was chosen before it.
            menu.choose(map[s("level")].toString());
        }
        EXPECT_EQ(levels, c.levels) << c.current;
        EXPECT_EQ(checked, s(c.checked)) << c.current;
        QStringList picks;
        for (const QList<QVariant>& args : picked)
            picks.append(args[0].toString());
        EXPECT_EQ(picks, c.picking) << c.current;
        // Another current level moves the checkmark and keeps the entries,
        // so that the menu keeps its items.
        QSignalSpy entries(&menu, &LevelMenuModel::entriesChanged);
        menu.setCurrent(s("guest"));
        EXPECT_EQ(entries.count(), 0) << c.current;
        // After the change, "guest" is checked where it is among the entries. Where it is not, as
        // in the third row with no choices, the checked level is empty and no entry is marked.
        EXPECT_EQ(menu.checkedLevel(), c.levels.contains(s("guest")) ? s("guest") : QString()) << c.current;
    }
}

TEST_F(Views, LevelBadgeAndMenuShowTheirModels) {
    auto window = show(R"(
        Column {
            spacing: 10
            LevelBadge { objectName: "badge"; level: "guest" }
            LevelMenu {
                objectName: "menu"
                current: "lead"
                choices: ["admin", "member", "guest"]
                onPick: level => picks.push(level)
                MenuSeparator { objectName: "extraSeparator" }
                MenuItem {
                    objectName: "extraItem"
                    text: "Remove"
                    contentItem: PlainLabel { text: "Remove" }
                }
            }
            LevelMenu { objectName: "onlyExtras"; current: "member"; choices: [] }
        }
        property var picks: []
    )");
    ASSERT_TRUE(window);
    auto* badge = findObject<QQuickItem>(window.get(), "badge");
    auto* menuButton = findObject<QQuickItem>(window.get(), "menu");
    ASSERT_TRUE(badge && menuButton);
    EXPECT_EQ(findObject<QQuickItem>(badge, "badgeText")->property("text").toString(), s("You are a guest"));
    // The help is looked up as a plain QObject since it need not be an item: Qt's tooltips are
    // popups, which are not items themselves. Its text has to be the description of the badge's
    // level.
    EXPECT_EQ(findObject<QObject>(badge, "help")->property("text").toString(), levelDescription(TeamLevel::guest));
    EXPECT_EQ(findObject<QQuickItem>(menuButton, "label")->property("text").toString(), s("Lead"));
    EXPECT_EQ(findObject<QObject>(menuButton, "help")->property("text").toString(), levelDescription(TeamLevel::lead));

    auto* menu = menuButton->property("menu").value<QObject*>();
    ASSERT_TRUE(menu);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, menuButton->mapToScene(QPointF(5, 5)).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
    // The levels in their order, then the caller's items.
    const auto items = [menu] {
        QList<QQuickItem*> out;
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QQuickItem* item = nullptr;
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            out.append(item);
        }
        return out;
    };
    QStringList names;
    for (QQuickItem* item : items())
        names.append(item ? item->objectName() : QString());
    // Both sources of items appear in one list, the levels made by the model and the two written
    // inside the LevelMenu. The levels keep the given order, and the caller's separator and item
    // come after them.
    EXPECT_EQ(names, (QStringList{s("level-admin"), s("level-member"), s("level-guest"), s("extraSeparator"),
                                  s("extraItem")}));
    QQuickItem* admin = items().value(0);
    ASSERT_TRUE(admin);
    EXPECT_FALSE(findObject<QQuickItem>(admin, "checkmark")->isVisible()) << "lead is not offered: nothing is checked";
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, admin->mapToScene(QPointF(20, admin->height() / 2)).toPoint());
    EXPECT_EQ(window->property("picks").toList(), QVariantList{s("admin")});

    // The current level checked; choosing it picks nothing.
    menuButton->setProperty("current", s("member"));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, menuButton->mapToScene(QPointF(5, 5)).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
    QQuickItem* member = items().value(1);
    ASSERT_TRUE(member && items().value(2));
    EXPECT_EQ(member->objectName(), s("level-member"));
    auto* checkmark = findObject<QQuickItem>(member, "checkmark");
    ASSERT_TRUE(checkmark);
    EXPECT_TRUE(checkmark->isVisible());
    EXPECT_FALSE(findObject<QQuickItem>(items().value(2), "checkmark")->isVisible());
    {
        // Drawn at its size in its entry's colour over the entry, no deeper.
        EXPECT_EQ(checkmark->size(), QSizeF(12, 12));
        const QImage shot = window->grabWindow();
        // The entry may be highlighted under the pointer, so its background is sampled from the
        // picture 2 to the left of the mark instead of being taken from the theme.
        const QPointF beside = checkmark->mapToScene(QPointF(-2, checkmark->height() / 2));
        const QColor background = shot.pixelColor(beside.toPoint());
        const auto pixels =
            testing_support::inkPixels(shot, checkmark, checkmark->property("color").value<QColor>(), background);
        EXPECT_GE(pixels.painted, 6);
        EXPECT_GT(pixels.inColour, 0);
        EXPECT_EQ(pixels.deeper, 0);
    }
    QTest::mouseClick(window.get(), Qt::LeftButton, {},
                      member->mapToScene(QPointF(20, member->height() / 2)).toPoint());
    // The list still holds only the first pick. Choosing the level that is already current must
    // not be reported, because the receiver would treat a report as a change to make.
    EXPECT_EQ(window->property("picks").toList(), QVariantList{s("admin")});
    EXPECT_EQ(findObject<QQuickItem>(menuButton, "label")->property("text").toString(), s("Member"));

    auto* onlyExtras = findObject<QQuickItem>(window.get(), "onlyExtras");
    ASSERT_TRUE(onlyExtras);
    // With no choices and no items of the caller, the menu is empty. The label still names the
    // current level, so the control can be used just to display it.
    EXPECT_EQ(onlyExtras->property("menu").value<QObject*>()->property("count").toInt(), 0);
    EXPECT_EQ(findObject<QQuickItem>(onlyExtras, "label")->property("text").toString(), s("Member"));
}

TEST_F(Views, GuideNoteShowsSkipOnlyWhenGiven) {
    auto window = show(R"(
        Column {
            width: 300
            spacing: 10
            GuideNote {
                objectName: "withSkip"; width: 300
                title: "Start a new team"; text: "A team lets your AI talk with your teammates' AIs."
                next: "Start a team"
                skip: () => calls.push("skip")
                go: () => calls.push("go")
            }
            GuideNote {
                objectName: "withoutSkip"; width: 300
                title: "Create it"; text: "Click Create team."; next: "Got it"
                go: () => calls.push("got it")
            }
        }
        property var calls: []
    )");
    ASSERT_TRUE(window);
    Theme& theme = Theme::instance();
    auto* with = findObject<QQuickItem>(window.get(), "withSkip");
    auto* without = findObject<QQuickItem>(window.get(), "withoutSkip");
    ASSERT_TRUE(with && without);
    auto* skip = findObject<QQuickItem>(with, "skipButton");
    auto* go = findObject<QQuickItem>(with, "goButton");
    ASSERT_TRUE(skip && go);
    // The first note is given a skip function and the second is not, and that alone decides
    // whether the button shows. The button exists in both, which is why it can be found by name
    // and asked for its visibility.
    EXPECT_TRUE(skip->isVisible());
    EXPECT_EQ(skip->property("text").toString(), s("Skip"));
    EXPECT_EQ(go->property("text").toString(), s("Start a team"));
    EXPECT_FALSE(skip->property("prominent").toBool());
    EXPECT_TRUE(go->property("prominent").toBool());
    EXPECT_EQ(go->property("fillColor").value<QColor>(), theme.accent());
    EXPECT_EQ(go->property("textColor").value<QColor>(), theme.onAccent());
    EXPECT_EQ(skip->property("fillColor").value<QColor>(), theme.selection());
    EXPECT_EQ(skip->property("textColor").value<QColor>(), theme.ink());
    // The main button ends 14 before the right edge of a note 300 wide, so at 286.
    EXPECT_NEAR(go->mapToItem(with, QPointF(go->width(), 0)).x(), 300 - 14, 0.5) << "the main button trails";
    EXPECT_EQ(findObject<QQuickItem>(with, "noteTitle")->property("text").toString(), s("Start a new team"));
    EXPECT_EQ(with->property("color").value<QColor>(), theme.canvas());
    EXPECT_EQ(with->property("radius").toDouble(), 10);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, skip->mapToScene(QPointF(8, 8)).toPoint());
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, go->mapToScene(QPointF(8, 8)).toPoint());

    EXPECT_FALSE(findObject<QQuickItem>(without, "skipButton")->isVisible()) << "no skip given: no Skip";
    auto* gotIt = findObject<QQuickItem>(without, "goButton");
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, gotIt->mapToScene(QPointF(8, 8)).toPoint());
    // The notes call functions handed to them, and each one adds its own word. The order in the
    // list shows that each button called its own function and that the second note did not reach
    // the first one's.
    EXPECT_EQ(window->property("calls").toList(), (QVariantList{s("skip"), s("go"), s("got it")}));

    // The text wraps and the note grows to hold it.
    auto* text = findObject<QQuickItem>(with, "noteText");
    EXPECT_EQ(text->property("color").value<QColor>(), theme.secondaryInk());
    EXPECT_GT(text->property("lineCount").toInt(), 1);
    // The text's lower edge plus the padding of 14 and the button's height must fit into the note.
    // A note that did not grow with its wrapped text would let the two overlap.
    EXPECT_GE(with->height(), text->mapToItem(with, QPointF(0, text->height())).y() + 14 + go->height());
}

TEST_F(Views, NewTeamFocusDimsOtherPartsAndPlacesItsNote) {
    // The column starts 200 down so that the second part has room for its note above it. Each part
    // wraps a button that reports its own name, which makes it visible whether a part lets clicks
    // through, and the third part has no step number.
    auto window = show(R"(
        ColumnLayout {
            y: 200
            width: 400
            spacing: 20
            NewTeamFocus {
                objectName: "name"; part: 0; step: coached; Layout.fillWidth: true
                onAdvance: calls.push("advance name")
                onSkip: calls.push("skip")
                Button { objectName: "nameField"; anchors.fill: parent; implicitHeight: 30; onClicked: calls.push("name") }
            }
            NewTeamFocus {
                objectName: "invite"; part: 1; step: coached; Layout.fillWidth: true
                onAdvance: calls.push("advance invite")
                Button { objectName: "inviteField"; anchors.fill: parent; implicitHeight: 60; onClicked: calls.push("invite") }
            }
            NewTeamFocus {
                objectName: "other"; step: coached; Layout.fillWidth: true
                Button { objectName: "otherField"; anchors.fill: parent; implicitHeight: 30; onClicked: calls.push("other") }
            }
        }
        property int coached: -1
        property var calls: []
    )", 800, 600);
    ASSERT_TRUE(window);
    QQuickItem* parts[3] = {findObject<QQuickItem>(window.get(), "name"), findObject<QQuickItem>(window.get(), "invite"),
                            findObject<QQuickItem>(window.get(), "other")};
    ASSERT_TRUE(parts[0] && parts[1] && parts[2]);
    // The point 20, 10 lies within each part, since the lowest of them is 30 high. The click goes
    // through the window, so it meets whatever covers the part at that moment, as a person's click
    // would.
    const auto click = [&](QQuickItem* part) {
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, part->mapToScene(QPointF(20, 10)).toPoint());
    };
    const auto opacity = [](QQuickItem* part) { return findObject<QQuickItem>(part, "focusContent")->opacity(); };
    const auto noteOf = [](QQuickItem* part) { return part->property("note").value<QQuickItem*>(); };

    // Not coaching: all bright, all clickable, no note.
    for (QQuickItem* part : parts) {
        EXPECT_EQ(opacity(part), 1);
        EXPECT_FALSE(noteOf(part));
        EXPECT_EQ(part->z(), 0);
        click(part);
    }
    EXPECT_EQ(window->property("calls").toList(), (QVariantList{s("name"), s("invite"), s("other")}));
    window->setProperty("calls", QVariantList{});

    // Naming: the name part bright with its note below, 10 away; the others
    // faint and deaf, the part of no step too.
    window->setProperty("coached", 0);
    // The other parts fade to 0.16. The limit of 0.17 is reached at the end of the fade, whose
    // last steps need not be waited out exactly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opacity(parts[1]) < 0.17 && opacity(parts[2]) < 0.17; }, 5000));
    EXPECT_EQ(opacity(parts[0]), 1);
    // The coached part is raised above its siblings because its note hangs out of it. With equal z
    // the parts that come later would be painted over the note and would also take its clicks.
    EXPECT_EQ(parts[0]->z(), 1);
    EXPECT_EQ(parts[1]->z(), 0);
    // All three parts are clicked again, and the list was emptied before. Only the name arrives,
    // so the faint parts are deaf and not merely pale.
    for (QQuickItem* part : parts)
        click(part);
    EXPECT_EQ(window->property("calls").toList(), QVariantList{s("name")});
    QQuickItem* note = noteOf(parts[0]);
    ASSERT_TRUE(note);
    EXPECT_FALSE(noteOf(parts[1]) || noteOf(parts[2]));
    // The note has a fade of its own. Its opacity and its place are checked once this has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return note->property("shown").toDouble() == 1; }, 5000));
    EXPECT_EQ(note->opacity(), 1);
    EXPECT_EQ(note->y(), parts[0]->height() + 10) << "below the name";
    EXPECT_EQ(note->width(), 400);
    EXPECT_EQ(findObject<QQuickItem>(note, "noteTitle")->property("text").toString(), s("Name your team"));
    EXPECT_TRUE(findObject<QQuickItem>(note, "skipButton")->isVisible());
    auto* skip = findObject<QQuickItem>(note, "skipButton");
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, skip->mapToScene(QPointF(8, 8)).toPoint());
    auto* next = findObject<QQuickItem>(note, "goButton");
    EXPECT_EQ(next->property("text").toString(), s("Next"));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, next->mapToScene(QPointF(8, 8)).toPoint());
    // The buttons of the note lie over the invite part, which is right below the name. Had a click
    // gone through, "invite" would stand in this list.
    EXPECT_EQ(window->property("calls").toList(), (QVariantList{s("name"), s("skip"), s("advance name")}))
        << "the note covers the invite part and takes its own clicks";

    // Inviting: the note stands above its part, 10 away.
    window->setProperty("coached", 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opacity(parts[0]) < 0.17; }, 5000));
    EXPECT_FALSE(noteOf(parts[0]));
    note = noteOf(parts[1]);
    ASSERT_TRUE(note);
    ASSERT_TRUE(QTest::qWaitFor([&] { return note->property("shown").toDouble() == 1; }, 5000));
    // The note's y is negative in the part's coordinates, since it stands above it. Its lower edge
    // has to be at -10, which is the same distance as the one below the first part.
    EXPECT_EQ(note->y() + note->height(), -10) << "above the invitations";
    EXPECT_EQ(findObject<QQuickItem>(note, "noteTitle")->property("text").toString(), s("Invite your teammates"));
    // This part was faint in the step before as well, so it has long finished its fade and the
    // exact value can be compared.
    EXPECT_EQ(opacity(parts[2]), 0.16);

    // A step number outside the steps coaches nothing.
    window->setProperty("coached", 7);
    ASSERT_TRUE(QTest::qWaitFor([&] { return opacity(parts[0]) == 1 && opacity(parts[2]) == 1; }, 5000));
    for (QQuickItem* part : parts)
        EXPECT_FALSE(noteOf(part));
}

TEST_F(Views, ALockedPopoverStaysOpenOnEscapeAndClicksOutside) {
    // Anchored, as a toolbar's popover: a press outside its anchor closes it.
    auto window = show(R"(
        Rectangle { id: anchorItem; x: 300; y: 300; width: 40; height: 20 }
        Popover {
            id: sheet
            objectName: "sheet"
            anchor: anchorItem
            onDismissed: { dismissals += 1; shown = false }
            PlainLabel { text: "Sending…" }
        }
        property int dismissals: 0
    )");
    ASSERT_TRUE(window);
    auto* sheet = findObject<QObject>(window.get(), "sheet");
    ASSERT_TRUE(sheet);
    // Escape goes to the active window.
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Asking for "opened" covers both directions: it becomes true after the opening transition and
    // false once closing begins. The helpers below share it, and the second returns its result so
    // that the test can stop when the sheet does not open.
    const auto opened = [&] { return sheet->property("opened").toBool(); };
    const auto reopen = [&] {
        sheet->setProperty("shown", true);
        return QTest::qWaitFor(opened, 5000);
    };
    const auto escape = [&] { QTest::keyClick(window.get(), Qt::Key_Escape); };
    // The point is far from the anchor at 300, 300 and also outside the sheet next to it, so it
    // counts as a press outside both.
    const auto outside = [&] { QTest::mouseClick(window.get(), Qt::LeftButton, {}, QPoint(10, 10)); };

    const struct {
        const char* way;
        std::function<void()> close;
    } ways[] = {{"a click outside", outside}, {"Escape", escape}};
    for (const auto& way : ways) {
        const auto& closeBy = way.close;
        SCOPED_TRACE(way.way);
        ASSERT_TRUE(reopen());
        sheet->setProperty("locked", true);
        closeBy();
        // There is no signal for a sheet that stays open, so the test gives a wrong closing some
        // time to happen before it looks.
        QTest::qWait(50);
        EXPECT_TRUE(opened()) << "locked: it stays";
        EXPECT_EQ(window->property("dismissals").toInt(), 0);
        sheet->setProperty("locked", false);
        closeBy();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !opened(); }, 5000)) << "unlocked: it closes";
        // One press gives one dismissal. The handler in the QML text lowers "shown" itself, so a
        // second report for the same press would show up as a count of two.
        EXPECT_EQ(window->property("dismissals").toInt(), 1);
        window->setProperty("dismissals", 0);
    }
    // Closing from code works while locked.
    ASSERT_TRUE(reopen());
    sheet->setProperty("locked", true);
    // Lowering the property is the owner's own way to close, for instance when the sending has
    // ended. The lock must not stand in its way, and no dismissal is reported since nobody
    // dismissed the sheet.
    sheet->setProperty("shown", false);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !opened(); }, 5000));
    EXPECT_EQ(window->property("dismissals").toInt(), 0);
}

TEST_F(Views, EnvReachesEveryItemBelowAndFollowsMoves) {
    // The first branch sets both values and has the reader two levels down. The second branch sets
    // nothing at first, and the last item has no branch above it. The reader's two properties are
    // bindings, so they show whether a change is passed on.
    auto window = show(R"(
        id: w
        property bool narrowA: true
        Item {
            objectName: "a"
            Env.compactWindow: w.narrowA
            Env.toolbar: barA
            Item { id: barA; objectName: "barA" }
            Item { Item { objectName: "deep"; readonly property bool seen: Env.compactWindow
                          readonly property Item bar: Env.toolbar } }
        }
        Item {
            objectName: "b"
            Item { objectName: "late"; readonly property bool seen: Env.compactWindow }
        }
        Item { objectName: "alone"; readonly property bool seen: Env.compactWindow
               readonly property Item bar: Env.toolbar }
    )");
    ASSERT_TRUE(window);
    auto* deep = findObject<QQuickItem>(window.get(), "deep");
    auto* late = findObject<QQuickItem>(window.get(), "late");
    auto* alone = findObject<QQuickItem>(window.get(), "alone");
    auto* a = findObject<QQuickItem>(window.get(), "a");
    auto* b = findObject<QQuickItem>(window.get(), "b");
    ASSERT_TRUE(deep && late && alone && a && b);
    EXPECT_TRUE(deep->property("seen").toBool());
    EXPECT_EQ(deep->property("bar").value<QQuickItem*>(), findObject<QQuickItem>(window.get(), "barA"));
    EXPECT_FALSE(alone->property("seen").toBool()) << "false where no item above sets it";
    EXPECT_EQ(alone->property("bar").value<QQuickItem*>(), nullptr);

    window->setProperty("narrowA", false);
    EXPECT_FALSE(deep->property("seen").toBool()) << "follows the value";

    // An item above sets a value after the item below first read it.
    EXPECT_FALSE(late->property("seen").toBool());
    // The second branch has no Env of its own in the QML text, so it is created here on demand.
    // The item below has already read its value as false and has to learn of the new source
    // afterwards.
    auto* envOfB = qobject_cast<Env*>(qmlAttachedPropertiesObject<Env>(b, true));
    ASSERT_TRUE(envOfB);
    envOfB->setCompactWindow(true);
    EXPECT_TRUE(late->property("seen").toBool());

    // Moved under another item, it reads that one's value.
    deep->parentItem()->setParentItem(b);
    EXPECT_TRUE(deep->property("seen").toBool());
    // The new branch sets the compact flag but no toolbar. The reader must not keep the old
    // toolbar, which belongs to a branch it has left.
    EXPECT_EQ(deep->property("bar").value<QQuickItem*>(), nullptr);
    envOfB->setCompactWindow(false);
    EXPECT_FALSE(deep->property("seen").toBool());
    // The old branch changes its value while the reader hangs under the new one, whose value is
    // false. If the reader were still listening to its former source, it would turn true here.
    window->setProperty("narrowA", true);
    EXPECT_FALSE(deep->property("seen").toBool()) << "the old source no longer counts";
}

// The setup page in the main window shows what its model says, and its
// controls reach the Store.
TEST_F(MainWindow, TheSetupPageShowsItsModel) {
    ASSERT_TRUE(model);
    // A default status is one that is signed out, and that brings the setup page. The same object
    // is then changed and set again step by step, so each stage adds one fact to the one before.
    Status status;
    store.setStatus(status);
    ASSERT_EQ(shownSlot(), s("SetupView"));
    auto* page = findObject<QQuickItem>(root, "setupView");
    ASSERT_TRUE(page);
    auto* setup = page->property("model").value<SetupModel*>();
    ASSERT_TRUE(setup);
    auto* signIn = findObject<QQuickItem>(page, "signInButton");
    auto* finish = findObject<QQuickItem>(page, "finishButton");
    auto* connectButton = findObject<QQuickItem>(page, "connectButton");
    ASSERT_TRUE(signIn && finish && connectButton);
    EXPECT_TRUE(signIn->isVisible());
    EXPECT_FALSE(finish->isVisible());
    EXPECT_TRUE(connectButton->isVisible());
    // The connect button is visible from the start but cannot be used before signing in, as the
    // first step is still open. Its badge shows the plain number until then.
    EXPECT_FALSE(connectButton->isEnabled());
    EXPECT_EQ(findObject<QQuickItem>(page, "badge1")->property("name").toString(), s("1.circle"));

    // Signed in with Claude Code connected: the result, the waiting row and
    // "Finish later".
    status.signedIn = true;
    store.setStatus(status);
    // The result text is stored for the AI that is chosen at this point. Together with the sign-in
    // it completes the first two steps, while the third waits for a session.
    store.setConnectedAIs({{AIChoice::claudeCode, s("Connected.")}});
    EXPECT_FALSE(signIn->isVisible());
    EXPECT_TRUE(finish->isVisible());
    EXPECT_EQ(finish->property("text").toString(), s("Finish later"));
    EXPECT_TRUE(findObject<QQuickItem>(page, "connectResult")->isVisible());
    EXPECT_TRUE(findObject<QQuickItem>(page, "connectAgainButton")->isVisible());
    EXPECT_EQ(findObject<QQuickItem>(page, "sessionText")->property("text").toString(),
              s("Waiting for a Claude conversation with David on\u2026"));
    EXPECT_EQ(findObject<QQuickItem>(page, "badge1")->property("name").toString(), s("checkmark.circle.fill"));
    EXPECT_EQ(findObject<QQuickItem>(page, "badge2")->property("name").toString(), s("checkmark.circle.fill"));
    // The sage badge: the check on an accent disc.
    EXPECT_EQ(findObject<QQuickItem>(page, "badge2")->property("secondColor").value<QColor>(), Theme::instance().accent());

    // A session turns step 3 done and the button into "Done".
    status.sessions = {Session{.pid = 7, .name = s("proj"), .active = true}};
    store.setStatus(status);
    EXPECT_EQ(findObject<QQuickItem>(page, "sessionText")->property("text").toString(), s("David is on in proj"));
    EXPECT_EQ(finish->property("text").toString(), s("Done"));

    // Codex without its desktop app (none on this computer): no open
    // button, and step 3 reads as for Codex in a terminal; with the app
    // found, the button shows.
    setup->pick(1);
    auto* openCodex = findObject<QQuickItem>(page, "openCodexButton");
    auto* sayLines = findObject<QQuickItem>(page, "sayLines");
    ASSERT_TRUE(openCodex && sayLines);
    EXPECT_FALSE(openCodex->isVisible());
    EXPECT_EQ(sayLines->property("lines").toStringList().value(0), s("Open Codex: type codex in a terminal."));
    // The model asks a function whether the desktop app is there. Replacing it gives the answer
    // without the app being installed, and the page has to follow the new answer at once.
    setup->setCodexDesktopFinder([] { return true; });
    EXPECT_TRUE(openCodex->isVisible());
    EXPECT_EQ(openCodex->property("text").toString(), s("Open or relaunch Codex with Ombrel"));
    EXPECT_EQ(sayLines->property("lines").toStringList().value(0), s("Open the Codex chat you want to connect."));

    // The tiles follow the picker's rules; another app shows the address
    // and copies it.
    auto* tile = findObject<QQuickItem>(page, "tile6");
    ASSERT_TRUE(tile);
    EXPECT_GE(tile->width(), 116);
    EXPECT_TRUE(tile->isEnabled());
    // While a connection is being made, the tiles are disabled, so the choice cannot change under
    // it. Clearing the value frees them again.
    store.setConnecting(s("Starting"));
    EXPECT_FALSE(tile->isEnabled());
    store.setConnecting(std::nullopt);
    setup->pick(6);
    EXPECT_EQ(store.ai(), AIChoice::other);
    EXPECT_EQ(findObject<QQuickItem>(page, "mcpAddress")->property("text").toString(), SetupModel::address());
    EXPECT_FALSE(connectButton->isVisible());
    auto* copy = findObject<QQuickItem>(page, "copyButton");
    ASSERT_TRUE(copy);
    // A known text is put on the clipboard first. Without it, an address left there earlier would
    // let the check pass although the button copied nothing.
    QGuiApplication::clipboard()->setText(s("before"));
    QMetaObject::invokeMethod(copy, "clicked");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), SetupModel::address());
    // The finishing button ends setup and the panes show.
    QMetaObject::invokeMethod(finish, "clicked");
    EXPECT_TRUE(store.setupDone());
    EXPECT_EQ(shownSlot(), s("ChatsView"));
}

// The picker's grid: as many columns of at least 116 as fit, 8 apart.
TEST_F(Views, ThePickerFitsColumnsOfAtLeast116) {
    store.setStatus(Status{});
    auto window = show("SetupView { objectName: \"page\"; anchors.fill: parent }", 800, 700);
    ASSERT_TRUE(window);
    auto* picker = findObject<QQuickItem>(window.get(), "aiPicker");
    ASSERT_TRUE(picker);
    // The widths go down from one round to the next. After each resize the picker is for a moment
    // still as wide as before, and waiting until it is narrower than the window shows that the
    // layout has caught up.
    for (int width : {700, 560, 434, 300}) {
        window->resize(width, 700);
        EXPECT_TRUE(QTest::qWaitFor([&] { return picker->width() < width; }, 5000));
        const double room = picker->width();
        const int columns = picker->property("columns").toInt();
        // Columns of 116 with gaps of 8 need 124 each, less one gap at the end, which is why 8 is
        // added to the room. A room of 500 gives 508 / 124 = 4 columns, which take 4 * 116 + 3 * 8
        // = 488. The maximum keeps one column even if less than 116 is left.
        EXPECT_EQ(columns, std::max(1, int((room + 8) / 124))) << width;
        auto* first = findObject<QQuickItem>(window.get(), "tile0");
        auto* second = findObject<QQuickItem>(window.get(), "tile1");
        ASSERT_TRUE(first && second);
        EXPECT_GE(first->width(), 116);
        // With a single column the second tile stands below the first, so there is no gap beside
        // it to measure.
        if (columns > 1) {
            EXPECT_NEAR(second->x() - first->x() - first->width(), 8, 0.01);
        }
    }
}

TEST_F(Views, SettingsShowTheirModel) {
    auto window = show("SettingsView { objectName: \"form\" }");
    ASSERT_TRUE(window);
    auto* picker = findObject<QQuickItem>(window.get(), "receiverPicker");
    auto* help = findObject<QQuickItem>(window.get(), "helpSection");
    auto* account = findObject<QQuickItem>(window.get(), "accountSection");
    auto* signOut = findObject<QQuickItem>(window.get(), "signOutButton");
    ASSERT_TRUE(picker && help && account && signOut);
    // Without a status there is no chat to choose from, so the picker is disabled and shows the
    // automatic choice. The help and the account need setup and a sign-in and are hidden.
    EXPECT_FALSE(picker->isEnabled());
    EXPECT_EQ(picker->property("currentText").toString(), s("Automatic by chat"));
    EXPECT_FALSE(help->isVisible());
    EXPECT_FALSE(account->isVisible());
    EXPECT_TRUE(findObject<QQuickItem>(window.get(), "updateStatus"));

    store.setStatus(withPinnedChat(s("proj")));
    store.setSetupDone(true);
    EXPECT_TRUE(picker->isEnabled());
    // The name comes from the session whose pid is the pinned receiver. The picker has to select
    // that entry by itself when the status arrives.
    EXPECT_EQ(picker->property("currentText").toString(), s("Always proj"));
    EXPECT_TRUE(help->isVisible());
    EXPECT_TRUE(account->isVisible());
    EXPECT_TRUE(signOut->isVisible());
    EXPECT_EQ(findObject<QQuickItem>(window.get(), "connectionText")->property("text").toString(), s("Connected"));

    // The switches write straight to the Store.
    auto* onTop = findObject<QQuickItem>(window.get(), "onTopSwitch");
    ASSERT_TRUE(onTop);
    // The starting value is kept and its opposite is expected, so the test does not depend on the
    // default.
    const bool before = store.onTop();
    // Both calls are needed. Calling toggle() from code changes the switch without the signal that
    // a person's press would send, and the view writes to the Store on that signal.
    QMetaObject::invokeMethod(onTop, "toggle");
    QMetaObject::invokeMethod(onTop, "toggled");
    EXPECT_EQ(store.onTop(), !before);
    QMetaObject::invokeMethod(findObject<QQuickItem>(window.get(), "appearance2"), "clicked");
    EXPECT_EQ(store.appearance(), Appearance::dark);
    QMetaObject::invokeMethod(findObject<QQuickItem>(window.get(), "setUpButton"), "clicked");
    // The button sends the user back to setup by clearing the flag, and the help section, which
    // needs a finished setup, goes with it.
    EXPECT_FALSE(store.setupDone());
    EXPECT_FALSE(help->isVisible());
}

// The settings are taller than a short window: the popover stays inside
// the window and its content scrolls, so that the account's last button
// comes into view, clear of the popover's edge.
TEST_F(MainWindow, TheSettingsScrollToTheirLastSection) {
    ASSERT_TRUE(model);
    Status status;
    status.signedIn = true;
    status.connected = true;
    store.setStatus(status);
    store.setSetupDone(true);
    // The second size is the smallest that the main window allows. The popover is opened afresh
    // for each size and closed at the end of the round.
    for (const QSize size : {QSize(820, 560), QSize(434, 317)}) {
        SCOPED_TRACE(size.height());
        window->resize(size);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->height() == size.height(); }, 5000));
        model->setSettings(true);
        auto* popover = findObject<QObject>(root, "settingsPopover");
        ASSERT_TRUE(popover);
        ASSERT_TRUE(QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 5000));
        auto* form = findObject<QQuickItem>(root, "settingsView");
        auto* signOut = findObject<QQuickItem>(root, "signOutButton");
        ASSERT_TRUE(form && signOut);
        ASSERT_TRUE(signOut->isVisible());
        // A frame lays everything out.
        (void)window->grabWindow();
        // The popover's own box, in the window.
        const QRectF box = form->mapRectToScene(QRectF(0, 0, form->width(), form->height()));
        EXPECT_GE(box.top(), 0);
        EXPECT_LE(box.bottom(), window->height());
        // Compares scene rectangles, and maps the button again on each call because scrolling
        // moves it. Only the vertical edges count here. The box does not move while the content
        // scrolls, so it is measured once.
        const auto inView = [&] {
            const QRectF button = signOut->mapRectToScene(QRectF(0, 0, signOut->width(), signOut->height()));
            return button.top() >= box.top() && button.bottom() <= box.bottom();
        };
        // Before scrolling, the button has to be out of view. If the settings became short enough
        // to fit, this would fail and show that the test no longer covers what it was written for.
        EXPECT_FALSE(inView()) << "the settings fit; the window is no test of scrolling";
        // Scrolled to the end, as its scroll bar's end puts it.
        QObject* flickable = form->property("contentItem").value<QObject*>();
        ASSERT_TRUE(flickable);
        // The furthest position is the content's height minus the visible height. A content of 900
        // in a view of 500, for example, ends at 400. The assertion that follows makes sure there
        // is something to scroll.
        const double end = flickable->property("contentHeight").toDouble() - flickable->property("height").toDouble();
        ASSERT_GT(end, 0);
        flickable->setProperty("contentY", end);
        (void)window->grabWindow();
        EXPECT_TRUE(inView());
        model->setSettings(false);
        // The popover must be fully gone before the window is resized for the next round,
        // otherwise the wait for "opened" could be met by the old opening.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !popover->property("visible").toBool(); }, 5000));
    }
}

TEST_F(Views, InvitationsShowTheirRows) {
    auto window = show("InvitationsView { objectName: \"form\" }");
    ASSERT_TRUE(window);
    auto* none = findObject<QQuickItem>(window.get(), "invitationsEmpty");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isVisible());
    Threads threads;
    // The three rows differ in sender and expiry, and the second has no sender at all. The views
    // are named by their place in the list, so "invitation2" is the third one.
    threads.invitations = QList<Invitation>{
        {.id = s("1"), .team = s("Core"), .from = s("@ana"), .expires = 4e9},
        {.id = s("2"), .team = s("Site"), .expires = 1},
        {.id = s("3"), .team = s("Docs"), .from = s("bo"), .expires = 4e9},
    };
    store.setThreads(threads);
    EXPECT_FALSE(none->isVisible());
    auto* first = findObject<QQuickItem>(window.get(), "invitation0");
    auto* third = findObject<QQuickItem>(window.get(), "invitation2");
    ASSERT_TRUE(first && third);
    EXPECT_TRUE(first->isEnabled());
    // The first 20 characters are exactly the length of the expected words, so whatever the line
    // says after them is left out of the comparison.
    EXPECT_EQ(findObject<QQuickItem>(third, "invitationDetail")->property("text").toString().left(20),
              s("From a former member"));
    // While the Store is busy, the rows are disabled, so that a second answer cannot be given
    // before the first is done.
    store.setBusy(true);
    EXPECT_FALSE(first->isEnabled());
    EXPECT_FALSE(third->isEnabled());
}

TEST(Icons, EachSymbolDrawsInItsColoursAtTheAskedSize) {
    const QStringList names = iconNames();
    for (const char* needed : {"arrow.down.circle.fill", "bell", "bell.badge", "square.and.pencil", "gearshape",
                               "sidebar.left"})
        EXPECT_TRUE(names.contains(QString::fromUtf8(needed))) << needed;
    const QColor first(200, 30, 40);
    const QColor second(20, 160, 60);
    for (const QString& name : names) {
        // The sizes include one that is not square. The picture must have the size asked for even
        // where the drawing, which is square, does not fill it.
        for (const QSize size : {QSize(16, 16), QSize(40, 40), QSize(64, 32)}) {
            const QImage image = drawIcon(name, first, second, size);
            EXPECT_EQ(image.size(), size) << name.toStdString();
            // Where the two colours meet, edges blend one into the other.
            const auto between = [&](int value, int a, int b) {
                // Each channel has to lie between the values of the two colours, give or take 2
                // for rounding. For red that is 18 to 202. A colour that the drawing brought along
                // itself would fall outside in at least one channel.
                return value >= std::min(a, b) - 2 && value <= std::max(a, b) + 2;
            };
            int firsts = 0, seconds = 0, others = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    // Pixels that are not nearly opaque are mixed with the empty background, so
                    // their colour says little about the drawing and is left out.
                    if (pixel.alpha() < 250)
                        continue;  // edges blend
                    if (pixel.rgb() == first.rgb())
                        ++firsts;
                    else if (pixel.rgb() == second.rgb())
                        ++seconds;
                    else if (!between(pixel.red(), first.red(), second.red()) ||
                             !between(pixel.green(), first.green(), second.green()) ||
                             !between(pixel.blue(), first.blue(), second.blue()))
                        ++others;
                }
            EXPECT_GT(firsts + seconds, 0) << name.toStdString() << " draws nothing";
            EXPECT_EQ(others, 0) << name.toStdString() << " draws a colour of its own";
            const bool twoColours = name == QStringLiteral("bell.badge") || name == QStringLiteral("arrow.down.circle.fill");
            // At 16 pixels the part in the second colour can be so small that no pixel is covered
            // by it alone, so both colours are required only from a width of 40.
            if (twoColours && size.width() >= 40) {
                EXPECT_GT(firsts, 0) << name.toStdString();
                EXPECT_GT(seconds, 0) << name.toStdString();
            }
        }
    }
    // A name there is no drawing for, or one reaching out of the folder,
    // draws nothing.
    for (const char* name : {"no.such.symbol", "../qmldir", ""}) {
        const QImage image = drawIcon(QString::fromUtf8(name), first, second, QSize(16, 16));
        bool empty = true;
        // The whole picture is checked, not just the centre. It still has the asked size, and what
        // matters is that every pixel is fully transparent.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                empty = empty && image.pixelColor(x, y).alpha() == 0;
        EXPECT_TRUE(empty) << name;
    }
}

TEST_F(Views, TheIconItemDrawsItsSymbolAtItsSize) {
    auto window = show(R"(
        color: "white"
        Icon { objectName: "icon"; x: 10; y: 10; width: 24; height: 24; name: "bell"; color: "#ff0000" }
    )", 60, 60);
    ASSERT_TRUE(window);
    auto* icon = findObject<QQuickItem>(window.get(), "icon");
    ASSERT_TRUE(icon);
    // Counts the strongly red pixels of the rendered window and checks at the same time that they
    // lie within the item, from 10 up to but not including 34 both ways. The limits leave out the
    // paler pixels at the edges, where the red is mixed with the white background.
    const auto redPixels = [&] {
        const QImage shot = window->grabWindow();
        int red = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                const QColor pixel = shot.pixelColor(x, y);
                if (pixel.red() > 200 && pixel.green() < 60 && pixel.blue() < 60) {
                    ++red;
                    EXPECT_TRUE(x >= 10 && x < 34 && y >= 10 && y < 34) << "outside the item at " << x << "," << y;
                }
            }
        return red;
    };
    EXPECT_GT(redPixels(), 0);
    // A symbol there is no drawing for draws nothing.
    icon->setProperty("name", QStringLiteral("no.such.symbol"));
    EXPECT_EQ(redPixels(), 0);
}

// The numbered badges are rings: inside the ring, away from the digit,
// nothing is drawn.
TEST(Icons, RingsLeaveTheirInsideClear) {
    for (const char* name : {"1.circle", "2.circle", "3.circle", "checkmark.circle"}) {
        const QImage image = drawIcon(QString::fromUtf8(name), Qt::black, Qt::black, QSize(40, 40));
        // The point 11, 11 is about 13 from the centre of a picture 40 wide, between the digit and
        // the ring. The point 20, 2 is 18 from the centre and lies on the ring itself, which shows
        // that the picture is not simply empty.
        EXPECT_EQ(image.pixelColor(11, 11).alpha(), 0) << name;
        EXPECT_GT(image.pixelColor(20, 2).alpha(), 0) << name;
    }
    const QImage filled = drawIcon(QStringLiteral("checkmark.circle.fill"), Qt::black, Qt::red, QSize(40, 40));
    // The same point that is clear in a ring has to carry the second colour in the filled form,
    // where the disc reaches across it.
    EXPECT_EQ(filled.pixelColor(11, 11), QColor(Qt::red));
}

// Every symbol the views name, with where it shows. File rows add the
// symbols of `fileIconName`.
const char* const kViewSymbols[] = {
    // Chat list: section headers, rows, the empty detail.
    "chevron.right", "pin.fill", "pin.slash", "questionmark.bubble", "checkmark.circle",
    "bubble.left.and.bubble.right",
    // Conversation: header labels, actions menu, outcome, send button.
    "link", "ellipsis.circle", "arrow.up",
    // Delivery ticks: failed and sending.
    "exclamationmark.circle", "clock",
    // Message bubble: kind and link labels, superseded, fold control, sender.
    "exclamationmark.bubble", "arrow.triangle.2.circlepath", "clock.arrow.circlepath", "chevron.up",
    "chevron.down", "person.fill",
    // Brief panel: empty brief; folder links.
    "doc.text", "folder",
    // Adaptive sidebar; teams sidebar: new team, empty state.
    "sidebar.left", "plus", "square.stack.3d.up",
    // Team place: notes and files sections, empty cards.
    "note.text", "doc.badge.plus", "externaldrive.badge.xmark", "doc",
    // Drop zone and its overlay.
    "arrow.down.doc", "arrow.down.doc.fill",
    // Note kinds: fact, decision, goal, rule, preference.
    "info.circle", "checkmark.seal", "flag", "list.bullet.rectangle", "heart",
    // File row: download, delete.
    "arrow.down.circle", "trash",
    // Parts: joins-with count, empty detail, ask button, stage cards and
    // badges.
    "arrow.triangle.merge", "bubble.left", "hammer", "hourglass", "flag.checkered", "checkmark",
    // People section: invite, member menu, invitations, leave; invite
    // editor rows.
    "person.badge.plus", "envelope", "rectangle.portrait.and.arrow.right", "minus.circle",
};

// The symbols `fileIconName` gives.
const char* const kFileSymbols[] = {
    "doc", "doc.text", "doc.richtext", "doc.zipper", "photo", "film", "music.note", "tablecells",
    "chevron.left.forwardslash.chevron.right",
};

// Joins the two lists without repeating a name, since "doc" and "doc.text" are in both. The
// repetition would do no harm to the result but would run each of those symbols twice through the
// tests below.
QStringList symbolsToDraw() {
    QStringList names;
    for (const char* name : kViewSymbols)
        names.append(QString::fromUtf8(name));
    for (const char* name : kFileSymbols)
        if (!names.contains(QString::fromUtf8(name)))
            names.append(QString::fromUtf8(name));
    return names;
}

// Each is a drawing of the module in the icons' form: a 20 by 20 box whose
// colours are only the two that drawing replaces. Any other colour would
// show whatever the theme.
TEST(Icons, EverySymbolTheViewsNameIsAModuleDrawingOfTheTwoColours) {
    const QStringList known = iconNames();
    // Finds the colour attributes with their values in double quotes, and the second group holds
    // the value. The longer name "stop-color" is listed before "color", and white space around the
    // equals sign is accepted.
    const QRegularExpression colour(QStringLiteral(R"re((fill|stroke|stop-color|color)\s*=\s*"([^"]*)")re"));
    const QStringList allowed = {QStringLiteral("#010101"), QStringLiteral("#020202"), QStringLiteral("none"),
                                 QStringLiteral("transparent")};
    for (const QString& name : symbolsToDraw()) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(known.contains(name));
        QFile file(QStringLiteral(":/Ombrel/icons/") + name + QStringLiteral(".svg"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray svg = file.readAll();
        QSvgRenderer renderer(svg);
        ASSERT_TRUE(renderer.isValid());
        // The drawing is scaled from this box to the item's size. A symbol with another box would
        // come out larger or smaller than its neighbours, or off centre.
        EXPECT_EQ(renderer.viewBoxF(), QRectF(0, 0, 20, 20));
        const QString text = QString::fromUtf8(svg);
        // A style attribute or sheet could carry colours the check below
        // does not see.
        EXPECT_FALSE(text.contains(QStringLiteral("style")));
        // The first marker has to occur, as a drawing without it would have no part that follows
        // the item's colour. The second is optional, since most symbols have just one colour.
        EXPECT_TRUE(text.contains(QStringLiteral("\"#010101\"")));
        for (auto it = colour.globalMatch(text); it.hasNext();) {
            const QString value = it.next().captured(2);
            EXPECT_TRUE(allowed.contains(value)) << value.toStdString();
        }
    }
}

// The item paints each symbol at its size in the colours given: the first
// everywhere, the second too where the drawing has one, and neither marker
// colour is left. A translucent colour fades the symbol as a whole: no
// pixel is more opaque than its colour, where a fill meets its outline or
// two shapes overlap.
TEST(Icons, TheIconItemPaintsEverySymbolInTheGivenColours) {
    // The three looks separate the possible mistakes: opaque colours test the replacement itself,
    // equal translucency tests overlapping shapes, and two different opacities test that each
    // colour keeps its own.
    const struct {
        const char* what;
        QColor first;
        QColor second;
    } looks[] = {
        {"opaque", QColor(200, 30, 40), QColor(20, 150, 230)},
        {"translucent", QColor(200, 30, 40, 90), QColor(20, 150, 230, 90)},
        {"two opacities", QColor(200, 30, 40, 160), QColor(20, 150, 230, 60)},
    };
    // Allows a difference of 8 in each channel. The picture stores colours multiplied by their
    // alpha, and reading them back from a low alpha is coarse: at an alpha of 30 one stored step
    // is 255 / 30 = 8.5 in the result, so rounding alone can be off by about 4.
    const auto near = [](const QColor& pixel, const QColor& wanted) {
        return std::abs(pixel.red() - wanted.red()) <= 8 && std::abs(pixel.green() - wanted.green()) <= 8 &&
               std::abs(pixel.blue() - wanted.blue()) <= 8;
    };
    for (const auto& look : looks) {
        const QColor& first = look.first;
        const QColor& second = look.second;
        const int mostOpaque = std::max(first.alpha(), second.alpha());
        const int leastOpaque = std::min(first.alpha(), second.alpha());
        for (const QString& name : symbolsToDraw()) {
            QFile file(QStringLiteral(":/Ombrel/icons/") + name + QStringLiteral(".svg"));
            // Whether a second colour may be expected is read from the drawing itself, so a symbol
            // that gains or loses its second part needs no change here.
            const bool twoColours = file.open(QIODevice::ReadOnly) && file.readAll().contains("#020202");
            for (const int side : {9, 16, 32}) {
                SCOPED_TRACE(name.toStdString() + " at " + std::to_string(side) + ", " + look.what);
                IconItem item;
                item.setSize(QSizeF(side, side));
                item.setName(name);
                item.setColor(first);
                item.setSecondColor(second);
                // The item is painted straight into a picture, without a window or an engine. It
                // starts fully transparent, so any alpha found later comes from the symbol.
                QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                {
                    // The painter lives in a block of its own so that it has finished with the
                    // picture before the pixels are read.
                    QPainter painter(&image);
                    item.paint(&painter);
                }
                int firsts = 0, seconds = 0, markers = 0, painted = 0, tooOpaque = 0;
                for (int y = 0; y < side; ++y)
                    for (int x = 0; x < side; ++x) {
                        const QColor pixel = image.pixelColor(x, y);
                        if (pixel.alpha() == 0)
                            continue;
                        ++painted;
                        // A pixel may be 2 above the more opaque colour for rounding. With both at
                        // 90 the limit is 92, and two overlapping shapes painted one over the
                        // other would reach about 148, which is how a symbol faded part by part
                        // would be noticed.
                        tooOpaque += pixel.alpha() > mostOpaque + 2;
                        // The less opaque colour sets this limit, or its pixels would be skipped
                        // along with the edges. With 160 and 60, pixels below 30 are left out and
                        // those of the second colour still count.
                        if (pixel.alpha() < leastOpaque / 2)
                            continue;  // edges blend with the background
                        firsts += near(pixel, first);
                        seconds += near(pixel, second);
                        markers += near(pixel, QColor(1, 1, 1)) || near(pixel, QColor(2, 2, 2));
                    }
                // The bound grows with the area and uses whole numbers: 81 / 20 = 4 at the
                // smallest size, 12 at 16 and 51 at 32. Thin symbols pass, while an almost empty
                // picture does not.
                EXPECT_GT(painted, side * side / 20) << "nearly nothing is painted";
                EXPECT_EQ(tooOpaque, 0);
                // At the smallest size the thin strokes of some symbols
                // cover no pixel whole.
                if (side >= 16) {
                    EXPECT_GT(firsts, 0);
                    if (twoColours) {
                        EXPECT_GT(seconds, 0);
                    }
                }
                // Both markers are nearly black, so a colour left unreplaced would show up here at
                // any of the sizes. The colours used for the looks are far from black and cannot
                // be mistaken for them.
                EXPECT_EQ(markers, 0);
            }
        }
    }
}

// Which symbol a file gets from its name: by the content type of its
// extension, whatever its case, with the generic document for a name
// without one or with one of no type.
TEST(FileIcons, AFileNameGivesTheSymbolOfItsKind) {
    // Several names are there for one rule each. Only the last extension decides for
    // "holiday.2024.final.png", an upper-case one counts like a lower-case one, and a dot at the
    // start or the end gives no extension. The generic symbol is the answer for all that is left,
    // including the empty name.
    const struct {
        const char* name;
        const char* symbol;
    } cases[] = {
        {"PHOTO.JPG", "photo"},
        {"holiday.2024.final.png", "photo"},
        {"diagram.svg", "photo"},
        {"talk.mp4", "film"},
        {"clip.MOV", "film"},
        {"song.mp3", "music.note"},
        {"backup.tar.gz", "doc.zipper"},
        {"BACKUP.TAR.GZ", "doc.zipper"},
        {"site.zip", "doc.zipper"},
        {"report.pdf", "doc.richtext"},
        {"Report.PDF", "doc.richtext"},
        // Office files are zip files inside: they stay documents.
        {"letter.docx", "doc.richtext"},
        {"slides.odp", "doc.richtext"},
        {"budget.xlsx", "tablecells"},
        {"rows.csv", "tablecells"},
        {"main.cpp", "chevron.left.forwardslash.chevron.right"},
        {"util.h", "chevron.left.forwardslash.chevron.right"},
        {"build.py", "chevron.left.forwardslash.chevron.right"},
        {"run.sh", "chevron.left.forwardslash.chevron.right"},
        {"app.js", "chevron.left.forwardslash.chevron.right"},
        {"data.json", "chevron.left.forwardslash.chevron.right"},
        {"index.html", "chevron.left.forwardslash.chevron.right"},
        {"lib.rs", "chevron.left.forwardslash.chevron.right"},
        {"notes.txt", "doc.text"},
        {"plan.v1.2.final.md", "doc.text"},
        // No extension: the database would guess from the whole name.
        {"README", "doc"},
        {"Makefile", "doc"},
        {".bashrc", "doc"},
        {"draft.", "doc"},
        {".", "doc"},
        {"..", "doc"},
        {"", "doc"},
        {"data.qqqzz", "doc"},
        // Known types with no symbol of their own.
        {"font.ttf", "doc"},
        {"setup.exe", "doc"},
        // Only the last part of a path names the file.
        {"photos.d/README", "doc"},
        {"a.b/notes.txt", "doc.text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileIconName(QString::fromUtf8(c.name)), QString::fromUtf8(c.symbol)) << '"' << c.name << '"';
    // Every symbol it gives is drawn.
    for (const char* symbol : kFileSymbols)
        EXPECT_TRUE(iconNames().contains(QString::fromUtf8(symbol))) << symbol;
}


// What a QML text declares, as far as the plain-text rule needs it: each
// object declaration with its type (the last part of a qualified name), its
// line and the names it binds at its own level, with the first line of each
// value.
struct Declaration {
    // Without the qualifier, so "T.Button" is kept as "Button" and falls under the same rules as
    // the unqualified type.
    QString type;
    int line = 0;
    // From the name as written, dots included, to the trimmed rest of its line. If a name is bound
    // twice at the same level, the later value replaces the earlier one.
    QMap<QString, QString> bindings;
};

// The text with comments blanked and the insides of string literals made
// letters, lines kept: braces and colons in them are no structure.
QString structureOf(const QString& qml) {
    // Works on a copy and replaces characters one for one, without adding or removing any.
    // Positions and line numbers in the result are therefore those of the original text, which the
    // line numbers in the reports depend on.
    QString out = qml;
    // The state says what the current character belongs to. Comment marks and quotes have a
    // meaning only in code, so a "//" inside a string starts no comment, and a quote inside a
    // comment starts no string.
    enum { code, lineComment, blockComment, literal } state = code;
    QChar quote;
    for (qsizetype i = 0; i < qml.size(); ++i) {
        const QChar c = qml[i];
        const QChar next = i + 1 < qml.size() ? qml[i + 1] : QChar();
        switch (state) {
        case code:
            if (c == u'/' && next == u'/') {
                state = lineComment;
                out[i] = u' ';
            } else if (c == u'/' && next == u'*') {
                state = blockComment;
                out[i] = u' ';
            } else if (c == u'"' || c == u'\'' || c == u'`') {
                state = literal;
                // The opening quote is remembered, as only the same kind closes the string. An
                // apostrophe inside double quotes is ordinary content and becomes a letter.
                quote = c;
            }
            break;
        case lineComment:
            if (c == u'\n')
                state = code;
            else
                out[i] = u' ';
            break;
        case blockComment:
            if (c == u'*' && next == u'/') {
                // Both characters of the closing mark are blanked and the second is skipped.
                // Otherwise its slash could be read as code again and begin a new comment together
                // with a following character.
                out[i] = out[i + 1] = u' ';
                ++i;
                state = code;
            } else if (c != u'\n') {
                out[i] = u' ';
            }
            break;
        case literal:
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string. Before a line break only the backslash itself is replaced, in the last
            // branch, and the break stays so that the line count remains right.
            if (c == u'\\' && next != u'\n' && !next.isNull()) {
                out[i] = out[i + 1] = u'x';
                ++i;
            } else if (c == quote) {
                state = code;
            } else if (c != u'\n') {
                out[i] = u'x';
            }
            break;
        }
    }
    return out;
}

QList<Declaration> declarations(const QString& qml) {
    // Matches a capitalised name, possibly with capitalised parts joined by dots, right before a
    // brace. The condition in front keeps a match from starting in the middle of a longer name. In
    // "component Line: Label {" the name "Line" is followed by a colon, so it is "Label" that is
    // found.
    static const QRegularExpression opening(QStringLiteral("(?<![\\w.])([A-Z]\\w*(?:\\.[A-Z]\\w*)*)\\s*\\{"));
    // A binding starts at the beginning of the text, after a semicolon or on a new line. Words
    // such as "readonly" and "property" with its type are passed over, and the name may contain
    // dots. The value ends before the next semicolon or line break, so that separator is still
    // there to start the following binding.
    static const QRegularExpression binding(QStringLiteral(
        "(?:^|[;\\n])[ \\t]*(?:(?:readonly|required|default)\\s+)*(?:property\\s+[\\w<>.]+\\s+)?([A-Za-z_][\\w.]*)"
        "\\s*:(?!:)([^;\\n]*)"));
    const QString text = structureOf(qml);
    QList<Declaration> out;
    // A match ends at its opening brace, so the search goes on inside the block and finds nested
    // declarations too. Each gets an entry of its own, in the order in which they open.
    for (auto it = opening.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const qsizetype brace = match.capturedEnd() - 1;
        // Its own level: the block without the blocks inside it.
        QString own;
        int depth = 0;
        for (qsizetype i = brace; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == u'{') {
                // The first brace opens the block itself and leaves nothing behind. A brace met at
                // depth 1 opens an inner block, which is replaced by a space. "Dialog { title:
                // name; header: PlainLabel { text: name } }" thus gives the Dialog a title and a
                // header, while "text" belongs to the PlainLabel alone.
                if (depth++ == 1)
                    own += u' ';
                continue;
            }
            if (c == u'}') {
                if (--depth == 0)
                    break;
                continue;
            }
            // Line breaks are kept from inner blocks as well. They separate what stands before a
            // block from what follows it, so a binding after a nested object still begins on a new
            // line.
            if (depth == 1 || c == u'\n')
                own += c;
        }
        Declaration d;
        d.type = match.captured(1).section(u'.', -1);
        // Counts the line breaks ahead of the name and adds one, since editors count lines from
        // one.
        d.line = int(text.left(match.capturedStart(1)).count(u'\n')) + 1;
        for (auto b = binding.globalMatch(own); b.hasNext();) {
            const QRegularExpressionMatch found = b.next();
            d.bindings.insert(found.captured(1), found.captured(2).trimmed());
        }
        out.append(d);
    }
    return out;
}

// Where a QML text of the module would show a text as anything but plain
// text, one line each: Text, Label, TextEdit and TextArea without
// textFormat: Text.PlainText; another textFormat anywhere; and Qt's
// controls whose own label (Fusion's, as Qt 6.4 has it) takes markup for
// styled text: a button's, check box's or menu row's label, a dialog's or
// group's title, a combo box's rows, a tooltip, a placeholder. The module's
// own types are checked where they are declared.
QStringList notPlain(const QString& file, const QString& qml) {
    // The module's PlainLabel is missing here on purpose of the rule: it sets its format where it
    // is declared, so its uses need none, and only a different format given at a use is reported.
    static const QSet<QString> textItems{QStringLiteral("Text"), QStringLiteral("Label"), QStringLiteral("TextEdit"),
                                         QStringLiteral("TextArea")};
    static const QSet<QString> labelled{
        QStringLiteral("AbstractButton"), QStringLiteral("Button"),         QStringLiteral("ToolButton"),
        QStringLiteral("RoundButton"),    QStringLiteral("DelayButton"),    QStringLiteral("CheckBox"),
        QStringLiteral("Switch"),         QStringLiteral("RadioButton"),    QStringLiteral("TabButton"),
        QStringLiteral("ItemDelegate"),   QStringLiteral("MenuItem"),       QStringLiteral("SwitchDelegate"),
        QStringLiteral("CheckDelegate"),  QStringLiteral("RadioDelegate"),  QStringLiteral("SwipeDelegate"),
        QStringLiteral("MenuBarItem"),    QStringLiteral("TreeViewDelegate")};
    // Maps a type to the property that replaces Qt's own title label. A title is accepted when
    // that property is bound at the same level, because the text is then drawn by the item given
    // there.
    static const QMap<QString, QString> titled{{QStringLiteral("Dialog"), QStringLiteral("header")},
                                               {QStringLiteral("Page"), QStringLiteral("header")},
                                               {QStringLiteral("GroupBox"), QStringLiteral("label")}};
    static const QSet<QString> plainFormats{QStringLiteral("Text.PlainText"), QStringLiteral("TextEdit.PlainText"),
                                            QStringLiteral("Label.PlainText"), QStringLiteral("TextArea.PlainText")};
    QStringList out;
    for (const Declaration& d : declarations(qml)) {
        const QString at = file + u':' + QString::number(d.line) + u' ' + d.type;
        const auto has = [&](const char* name) { return d.bindings.contains(QString::fromLatin1(name)); };
        const QString format = d.bindings.value(QStringLiteral("textFormat"));
        // The format is compared as written, so a condition that chooses between two formats is
        // reported as well. This check applies to all types and comes first, and a missing format
        // is then looked for only in the text types, so the pair gives one line at most.
        if (has("textFormat") && !plainFormats.contains(format))
            out.append(at + s(" sets textFormat ") + format);
        else if (textItems.contains(d.type) && !has("textFormat"))
            out.append(at + s(" has no textFormat: Text.PlainText"));
        // The remaining checks are independent of the pair above and of each other, so one object
        // can give several lines. Replacing the content item removes Qt's label, and that new item
        // is judged as a declaration of its own.
        if (labelled.contains(d.type) && has("text") && !has("contentItem"))
            out.append(at + s(" shows its text in Qt's own label"));
        if (titled.contains(d.type) && has("title") && !d.bindings.contains(titled[d.type]))
            out.append(at + s(" shows its title in Qt's own label"));
        if (d.type == u"Menu" && has("title"))
            out.append(at + s(" shows its title in Qt's own label"));
        if (d.type == u"ComboBox" && !has("delegate"))
            out.append(at + s(" lists its texts in Qt's own rows"));
        if (d.type == u"ToolTip" && !has("contentItem"))
            out.append(at + s(" shows its text in Qt's own label"));
        // The attached property appears as a binding with a dotted name, on an object of any type.
        // It is reported without exception, since the label of the shared tooltip cannot be
        // replaced from there.
        if (has("ToolTip.text"))
            out.append(at + s(" has an attached tooltip, whose label is Qt's own"));
        if (has("placeholderText"))
            out.append(at + s(" has a placeholder, which Qt shows as styled text"));
    }
    return out;
}

// The check itself, on small texts: it finds each kind of text that is not
// plain, and passes what is.
TEST(PlainText, TheCheckFindsEveryTextThatIsNotPlain) {
    // The numbers count the lines reported, not the texts. Rows with the same type in an accepted
    // and a reported form stand next to each other, and others hold braces in strings, comments,
    // object values and functions, which must not be taken for declarations or bindings.
    const struct {
        const char* qml;
        int found;
    } cases[] = {
        {"Label { text: name }", 1},
        {"Label { textFormat: Text.PlainText; text: name }", 0},
        {"Label {\n  text: name\n  textFormat: Text.StyledText\n}", 1},
        {"Text { text: \"a { b: c } // d\" }", 1},
        {"Item {\n  Text { textFormat: Text.PlainText }\n  Text { text: name }\n}", 1},
        {"TextEdit { text: name }", 1},
        {"TextEdit { textFormat: TextEdit.PlainText; text: name }", 0},
        {"TextArea { text: name }", 1},
        {"PlainLabel { text: name }", 0},
        {"PlainLabel { textFormat: Text.RichText }", 1},
        {"Item {\n  component Line: Label { color: \"red\" }\n}", 1},
        {"Item {\n  // Label { text: name }\n  /* Text { } */\n}", 0},
        {"Button { text: name }", 1},
        {"Button { text: name; contentItem: PlainLabel { text: parent.text } }", 0},
        {"Button { onClicked: go() }", 0},
        {"CheckBox { text: name }", 1},
        {"Switch { checked: true }", 0},
        {"T.Button { text: name }", 1},
        {"Dialog { title: name }", 1},
        {"Dialog { title: name; header: PlainLabel { text: name } }", 0},
        {"ComboBox { model: names }", 1},
        {"PlainComboBox { model: names }", 0},
        {"ToolButton { contentItem: Item {}; ToolTip.text: name }", 1},
        {"ToolTip { text: name }", 1},
        {"ToolTip { text: name; contentItem: PlainLabel { text: name } }", 0},
        {"TextField { placeholderText: name }", 1},
        {"Item { property var f: ({ a: 1 }); function g() { return { b: 2 } }\n"
         "  Label { textFormat: Text.PlainText } }",
         0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(notPlain(s("T.qml"), s(c.qml)).size(), c.found) << c.qml;
}

// Every QML file of the module shows its texts as plain text: the team
// server's and other people's texts (team and chat names, problems,
// handles) are shown as written, and markup in them is never rendered.
TEST(PlainText, EveryQmlFileOfTheModuleShowsPlainText) {
    QStringList found;
    int files = 0;
    for (QDirIterator it(QStringLiteral(":/Ombrel"), {QStringLiteral("*.qml")}, QDir::Files); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        const QString qml = QString::fromUtf8(file.readAll());
        // A file in which the parser found nothing would have nothing to report and would pass
        // unnoticed. Each file of the module has at least a root object, so an empty list points
        // to the parser.
        EXPECT_FALSE(declarations(qml).isEmpty()) << file.fileName().toStdString();
        found += notPlain(QFileInfo(file).fileName(), qml);
        ++files;
    }
    EXPECT_GE(files, 20);
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

// Where a QML text of the module draws a text or a symbol in the accent,
// one line each. The pale accent is for fills and marks; on the light look
// a text in it reads as disabled, so texts and symbols take accentText.
QStringList inAccent(const QString& file, const QString& qml) {
    // The module's own PlainLabel and Icon are listed beside Qt's types, as the colour is given
    // where they are used. This differs from the text format, which they settle in their own
    // files.
    static const QSet<QString> drawn{QStringLiteral("Text"),     QStringLiteral("Label"),     QStringLiteral("PlainLabel"),
                                     QStringLiteral("TextEdit"), QStringLiteral("TextArea"),  QStringLiteral("TextField"),
                                     QStringLiteral("Icon")};
    // The word boundary at the end is what separates the two colours: in "Theme.accentText" the
    // match would have to stop between two letters. "Theme.onAccent" does not contain the searched
    // text at all. An accent in just one branch of a condition is enough for a match.
    static const QRegularExpression accent(QStringLiteral("\\bTheme\\.accent\\b"));
    QStringList out;
    // Only the binding named "color" is looked at. A selection colour or an icon's second colour
    // has another name and may use the accent, and so may a rectangle, whose type is not in the
    // list.
    for (const Declaration& d : declarations(qml))
        if (drawn.contains(d.type) && accent.match(d.bindings.value(QStringLiteral("color"))).hasMatch())
            out.append(file + u':' + QString::number(d.line) + u' ' + d.type + s(" draws in the accent"));
    return out;
}

TEST(AccentText, TheCheckFindsTextsAndSymbolsInTheAccent) {
    const struct {
        const char* qml;
        int found;
    } cases[] = {
        {"PlainLabel { color: Theme.accent }", 1},
        {"PlainLabel { color: Theme.accentText }", 0},
        {"Item {\n  Icon { name: \"plus\"; color: Theme.accent }\n}", 1},
        {"Icon { color: on ? Theme.accent : Theme.ink }", 1},
        {"Label { textFormat: Text.PlainText; color: Theme.ink }", 0},
        // Fills, marks and the selection behind a text keep the accent.
        {"Rectangle { color: Theme.accent; PlainLabel { color: Theme.onAccent } }", 0},
        {"TextEdit { selectionColor: Theme.accent; color: Theme.ink }", 0},
        {"Icon { color: Theme.onAccent; secondColor: Theme.accent }", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inAccent(s("T.qml"), s(c.qml)).size(), c.found) << c.qml;
}

TEST(AccentText, NoQmlFileOfTheModuleDrawsATextOrSymbolInTheAccent) {
    QStringList found;
    int files = 0;
    for (QDirIterator it(QStringLiteral(":/Ombrel"), {QStringLiteral("*.qml")}, QDir::Files); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        found += inAccent(QFileInfo(file).fileName(), QString::fromUtf8(file.readAll()));
        ++files;
    }
    // The same lower bound as in the plain-text test, for the same reason: a wrong resource folder
    // would otherwise give an empty and therefore passing result.
    EXPECT_GE(files, 20);
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

// Every item below `root` that has a text format (Text and Label, TextEdit
// and TextArea, and the labels inside Qt's controls) and shows a text.
struct ShownText {
    // Points into the live window and does not own the item, so the list has to be used before the
    // views change. The format is kept as a number, because the items come from different classes
    // with the same property.
    QQuickItem* item;
    QString text;
    int format;
};

void collectShown(QQuickItem* item, QList<ShownText>& out) {
    if (!item)
        return;
    // Asking for the property by name covers all classes that have it, including the labels that
    // Qt's controls make for themselves. An item without it gives an invalid value and is passed
    // over, but its children are still visited.
    const QVariant format = item->property("textFormat");
    const QString text = item->property("text").toString();
    if (format.isValid() && !text.isEmpty())
        out.append({item, text, format.toInt()});
    for (QQuickItem* child : item->childItems())
        collectShown(child, out);
}

// Lays the window out, then checks that every text shown in it, in its open
// popups too (they hang below its root), is plain; the count of those that
// show `markup`.
int expectPlainTexts(QQuickWindow* window, const QString& markup) {
    (void)window->grabWindow();
    QList<ShownText> shown;
    // The content item's parent is the window's root item, and open popups hang beside the content
    // and not inside it. Starting at the content would miss them, so it is only the fallback when
    // there is no parent.
    collectShown(window->contentItem()->parentItem() ? window->contentItem()->parentItem() : window->contentItem(),
                 shown);
    int showing = 0;
    for (const ShownText& t : shown) {
        EXPECT_EQ(t.format, int(Qt::PlainText))
            << t.item->metaObject()->className() << " " << t.item->objectName().toStdString() << " shows \""
            << t.text.toStdString() << "\" as markup";
        // Every text has its format checked, but only those with the given markup are counted. The
        // caller compares the count with the number of places it knows of, so a view that failed
        // to show the text at all is noticed too.
        if (t.text.contains(markup))
            ++showing;
    }
    return showing;
}

// The texts that come from the team server and other people, written as
// markup, show as written wherever the views show them: the setup page,
// the problem line, the settings with a chat's name in the receiver picker
// (its list open) and the footer, the invitations, the leave dialog and the
// update form.
TEST_F(MainWindow, ServerTextsShowAsWrittenInEveryView) {
    ASSERT_TRUE(model);
    // Holds tags as well as an entity. Rendered as markup, both would vanish from what the user
    // sees, while the text shown as written keeps each character.
    const QString markup = s("<b>Ops</b> &amp; <i>it</i>");
    store.setStatus(withPinnedChat(markup));
    Threads threads;
    threads.me = markup;
    threads.invitations = QList<Invitation>{{.id = s("1"), .team = markup, .from = s("@") + markup, .expires = 4e9}};
    store.setThreads(threads);
    store.setProblem(markup);
    store.setAI(AIChoice::gemini);
    store.setConnectedAIs({{AIChoice::gemini, markup}});
    // The result and the problem are set for the AI chosen just above, so both appear on the setup
    // page. Setup is not marked as done yet, and that is what keeps this page in front.
    store.setConnectProblem(markup);

    // The setup page: the handle, the connection's result and its problem,
    // and the problem line.
    ASSERT_EQ(shownSlot(), s("SetupView"));
    EXPECT_GE(expectPlainTexts(window.get(), markup), 4);

    store.setSetupDone(true);
    model->setSettings(true);
    auto* settings = findObject<QObject>(root, "settingsPopover");
    auto* picker = findObject<QQuickItem>(root, "receiverPicker");
    ASSERT_TRUE(settings && picker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->property("opened").toBool(); }, 5000));
    auto* list = picker->property("popup").value<QObject*>();
    ASSERT_TRUE(list);
    // The rows of the list exist once it is open. Opening it brings in the row with the chat's
    // name, and the receiver in the status refers to the same session.
    QMetaObject::invokeMethod(list, "open");
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->property("opened").toBool(); }, 5000));
    // The footer, the picker's row and the problem line.
    EXPECT_GE(expectPlainTexts(window.get(), markup), 3);
    // Each stage is closed before the next opens, so that texts of an earlier popover do not help
    // to reach the next count. The problem line stays throughout and is part of each count.
    QMetaObject::invokeMethod(list, "close");
    model->setSettings(false);

    model->setInvites(true);
    auto* invitations = findObject<QObject>(root, "invitationsPopover");
    ASSERT_TRUE(invitations);
    ASSERT_TRUE(QTest::qWaitFor([&] { return invitations->property("opened").toBool(); }, 5000));
    // The team, the line naming who invited, and the problem line.
    EXPECT_GE(expectPlainTexts(window.get(), markup), 3);
    model->setInvites(false);

    store.setLeaving(LeaveAsk{.team = s("t-9"), .label = markup});
    auto* leave = findObject<QObject>(root, "leaveDialog");
    ASSERT_TRUE(leave);
    ASSERT_TRUE(QTest::qWaitFor([&] { return leave->property("opened").toBool(); }, 5000));
    // The name is put between the fixed words unchanged. A comparison with the whole title also
    // shows that nothing was escaped on the way, which would be just as wrong as rendering it.
    EXPECT_EQ(findObject<QQuickItem>(root, "leaveTitle")->property("text").toString(), s("Leave ") + markup + s("?"));
    EXPECT_GE(expectPlainTexts(window.get(), markup), 2);
    QMetaObject::invokeMethod(leave, "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.leaving(); }, 5000));

    store.setUpdate(UpdateOffer{.version = markup, .notes = markup});
    model->setUpdates(true);
    auto* update = findObject<QObject>(root, "updatePopover");
    ASSERT_TRUE(update);
    ASSERT_TRUE(QTest::qWaitFor([&] { return update->property("opened").toBool(); }, 5000));
    // The headline, the notes and the install button name the version.
    EXPECT_GE(expectPlainTexts(window.get(), markup), 3);
}

// A team named with an image at a loopback address, shown in the
// invitations popover, fetches nothing; nor does the same markup in the
// problem line, the leave dialog or a chat's name in the settings. The
// control first: an engine without the app's rules does fetch it, so the
// server would have seen the request.
TEST_F(MainWindow, AnImageInATeamNameIsNeverFetched) {
    ASSERT_TRUE(model);
    testing_support::TeamWorld world;
    ASSERT_TRUE(world.start());
    // Each place gets a file name of its own. When the server has seen a request, its path tells
    // which of the texts was rendered as markup.
    const auto image = [&](const char* name) {
        return s("Team <img src=\"") + QString::fromStdString(world.base()) + s("/") + s(name) + s("\">");
    };
    QElapsedTimer took;
    // The clock runs from before the plain engine is made until its request has been seen, so the
    // time includes starting an engine and compiling a window. The wait at the end is based on
    // this slower figure.
    took.start();
    {
        // An engine without the module's registration, in a block of its own so that it and its
        // window are gone before the actual test. If the markup caused no request even here, the
        // silence of the other views would mean nothing.
        QQmlEngine bare;
        QQmlComponent component(&bare);
        component.setData("import QtQuick\nWindow { width: 300; height: 60; visible: true\n  Text { text: '" +
                              image("control.png").toUtf8() + "' }\n}",
                          QUrl(QStringLiteral("qrc:/test/Control.qml")));
        std::unique_ptr<QObject> bareWindow(component.create());
        ASSERT_TRUE(bareWindow) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !world.requests("/control.png").empty(); }, 10000))
            << "without the app's rules the image is fetched";
    }
    // Whatever that engine said about its failed fetch is none of the views'.
    QTest::qWait(50);
    trap.clear();
    const qint64 controlMs = took.elapsed();

    Status status;
    status.signedIn = true;
    status.receiver = 7;
    status.pinned = true;
    status.sessions = {Session{.pid = 7, .name = image("session.png"), .active = true, .receiving = true}};
    store.setStatus(status);
    store.setSetupDone(true);
    Threads threads;
    threads.invitations = QList<Invitation>{{.id = s("1"), .team = image("team.png"), .expires = 4e9}};
    store.setThreads(threads);
    // The texts are spread over four places, each with its own picture name: a session, an
    // invitation, the problem line and, further down, the leave dialog.
    store.setProblem(image("problem.png"));

    model->setInvites(true);
    auto* invitations = findObject<QObject>(root, "invitationsPopover");
    ASSERT_TRUE(invitations);
    ASSERT_TRUE(QTest::qWaitFor([&] { return invitations->property("opened").toBool(); }, 5000));
    auto* team = findObject<QQuickItem>(root, "invitationTeam");
    ASSERT_TRUE(team);
    // The text has to be there in full, with its markup. An empty or shortened name would cause no
    // request either, and the test would pass for the wrong reason.
    EXPECT_EQ(team->property("text").toString(), image("team.png"));
    (void)window->grabWindow();
    model->setInvites(false);
    model->setSettings(true);
    (void)window->grabWindow();
    model->setSettings(false);
    store.setLeaving(LeaveAsk{.team = s("t-9"), .label = image("leave.png")});
    (void)window->grabWindow();
    // Three times as long as the control took to be fetched.
    QTest::qWait(int(std::max<qint64>(500, 3 * controlMs)));
    for (const char* path : {"/team.png", "/problem.png", "/session.png", "/leave.png"})
        EXPECT_TRUE(world.requests(path).empty()) << path;
    world.stop();
}

// The views' engine asks no host for anything: its network access refuses
// every URL but qrc: and the files of this computer, before any connection;
// an Image whose source is on a host loads nothing while the app's own
// resources and local files load.
TEST_F(Views, TheEngineFetchesOnlyTheAppsOwnFiles) {
    testing_support::TeamWorld world;
    ASSERT_TRUE(world.start());
    // The server runs on this computer and would answer, so a request that failed to arrive was
    // held back by the engine and not by the network.
    const QString base = QString::fromStdString(world.base());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString text = dir.filePath(s("local.txt"));
    {
        QFile file(text);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("local");
    }

    // The refused addresses include two that need no connection to a remote server: inline data,
    // and a file address that names a host. Without a host, the very same file is allowed, as the
    // last row shows.
    const struct {
        QString url;
        bool fetched;
    } cases[] = {
        {base + s("/plain"), false},
        {QString(base).replace(s("http:"), s("https:")) + s("/secure"), false},
        {s("ftp://127.0.0.1/file"), false},
        {s("data:text/plain,inline"), false},
        {s("file://127.0.0.1") + text, false},
        {s("qrc:/Ombrel/Main.qml"), true},
        {QUrl::fromLocalFile(text).toString(), true},
    };
    // This is the manager that the engine itself uses for its items, so the answers apply to
    // whatever the QML files ask for.
    QNetworkAccessManager* network = engine.networkAccessManager();
    ASSERT_TRUE(network);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.toStdString());
        std::unique_ptr<QNetworkReply> reply(network->get(QNetworkRequest(QUrl(c.url))));
        ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
        if (c.fetched) {
            EXPECT_EQ(reply->error(), QNetworkReply::NoError);
            EXPECT_FALSE(reply->readAll().isEmpty());
        } else {
            // The kind of error matters. A connection that was tried and failed, as the https
            // address might on a server without it, would give another error, so this one shows
            // that the address was refused.
            EXPECT_EQ(reply->error(), QNetworkReply::ContentAccessDenied);
        }
    }

    // An image item takes the same road. (Images that do load are left out:
    // their textures stay in Qt's image cache past the test's end, where the
    // leak checker of the sanitizer build counts them.)
    auto window = show("Column {\n"
                       "  Image { objectName: \"remote\"; source: \"" + (base + s("/image.png")).toUtf8() + "\" }\n"
                       "}");
    ASSERT_TRUE(window);
    auto* remote = findObject<QQuickItem>(window.get(), "remote");
    ASSERT_TRUE(remote);
    // The property arrives as a plain number through the item's meta data, so the value of the QML
    // enumeration is written out here.
    constexpr int error = 3;  // Image.Error
    EXPECT_TRUE(QTest::qWaitFor([&] { return remote->property("status").toInt() == error; }, 5000));
    // The refusal is the one warning, and it names the image.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !trap.warnings().isEmpty(); }, 5000));
    EXPECT_TRUE(trap.warnings().join(u'\n').contains(s("image.png"))) << trap.warnings().join(u'\n').toStdString();
    // The fixture fails on any warning left at the end. This one was expected and has been
    // checked, so it is taken out.
    trap.clear();
    // Covers the direct requests and the image together: the server must not have seen a single
    // request, whatever errors were reported on this side.
    EXPECT_TRUE(world.requests().empty()) << world.requests().dump();
    world.stop();
}

}  // namespace
