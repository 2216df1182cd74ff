// The adaptive sidebar's rules on its model: the button's label, what the
// button does wide and narrow, the fold shared by every pane and kept across
// launches, and when the popover closes by itself.
#include "hub_process.h"
#include "shell/sidebar_model.h"
#include "store.h"
#include "texts.h"
#include "ui_support.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace ombrel;

namespace {

// Narrow, the label is "Show " and the list's name in lower case, whatever the fold: "David" gives
// "Show david". Wide, the name plays no part and the fold picks between hide and show. The list is
// inline only when wide and unfolded.
TEST(SidebarModel, TheButtonsLabel) {
    testing_support::HubPlace place;
    Store store;
    const struct {
        bool compact;
        bool folded;
        const char* listName;
        const char* label;
        bool inlineList;
    } cases[] = {
        {false, false, "Conversations", "Hide sidebar", true},
        {false, true, "Conversations", "Show sidebar", false},
        {true, false, "Conversations", "Show conversations", false},
        {true, true, "Conversations", "Show conversations", false},
        {true, false, "David", "Show david", false},
        {true, true, "Parts", "Show parts", false},
    };
    SidebarModel model(store);
    EXPECT_EQ(model.symbol(), s("sidebar.left"));
    for (const auto& c : cases) {
        // The fold is set past the model, on the object shared through the store, so the model has
        // to pick up a change it did not make.
        SidebarFold::of(store).setFolded(c.folded);
        model.setCompact(c.compact);
        model.setListName(s(c.listName));
        EXPECT_EQ(model.label(), s(c.label));
        EXPECT_EQ(model.listInline(), c.inlineList) << c.label;
    }
}

TEST(SidebarModel, WideTheButtonFoldsEveryPaneAndTheFoldOutlivesTheApp) {
    testing_support::HubPlace place;
    {
        // The scope ends this store before the next one is made, as quitting the app would. The
        // place outlives both, and the preferences with it.
        Store store;
        SidebarModel chats(store), environment(store), parts(store);
        chats.setListName(s("Conversations"));
        // The spies sit on models whose button is not pressed, to show that a toggle on one pane
        // reaches the others.
        QSignalSpy label(&environment, &SidebarModel::labelChanged);
        QSignalSpy inlineList(&parts, &SidebarModel::listInlineChanged);
        EXPECT_FALSE(chats.folded()) << "unfolded by default";
        chats.toggle();
        for (const SidebarModel* model : {&chats, &environment, &parts}) {
            EXPECT_TRUE(model->folded());
            EXPECT_FALSE(model->listInline());
        }
        EXPECT_FALSE(chats.showingList()) << "wide, no popover";
        EXPECT_EQ(environment.label(), s("Show sidebar"));
        // One toggle, one announcement for each of the two watched models.
        EXPECT_EQ(label.size(), 1);
        EXPECT_EQ(inlineList.size(), 1);
    }
    {
        Store restarted;
        SidebarModel chats(restarted);
        EXPECT_TRUE(chats.folded()) << "kept in the preferences";
        // Unfolding must be stored too: the preference holds true by now, and a third store has to
        // read it as unfolded.
        chats.toggle();
        EXPECT_FALSE(chats.folded());
    }
    Store again;
    EXPECT_FALSE(SidebarModel(again).folded());
}

TEST(SidebarModel, NarrowTheButtonOpensThePopoverAndLeavesTheFold) {
    testing_support::HubPlace place;
    Store store;
    // Folded beforehand, so a toggle that touched the fold in the narrow window would be noticed.
    SidebarFold::of(store).setFolded(true);
    SidebarModel model(store);
    model.setSelection(s("thread-1"));
    model.setCompact(true);
    EXPECT_FALSE(model.showingList());
    model.toggle();
    EXPECT_TRUE(model.showingList());
    EXPECT_TRUE(model.folded()) << "the fold keeps its value";
    model.toggle();
    EXPECT_FALSE(model.showingList());
    EXPECT_EQ(model.popoverWidth(), 250);
    EXPECT_EQ(model.popoverHeight(), 320);
    EXPECT_EQ(model.listWidth(), 250);

    // Narrowed while folded and widened again: still folded.
    model.setCompact(false);
    EXPECT_TRUE(model.folded());
    EXPECT_FALSE(model.listInline());
    // A new store reads the preference from its place, and a missing value counts as false, so
    // this passes only if true was really written.
    EXPECT_TRUE(Store().preferences().boolean("sidebarFolded").value_or(false));
}

// Only a real change closes the popover. Setting the selection or the width class to the value it
// already has leaves it open, while clearing the selection counts as a change.
TEST(SidebarModel, ThePopoverClosesOnANewSelectionOrAWideWindow) {
    testing_support::HubPlace place;
    Store store;
    SidebarModel model(store);
    model.setCompact(true);
    model.setSelection(s("a"));

    const struct {
        const char* what;
        std::function<void(SidebarModel&)> change;
        bool stillOpen;
    } cases[] = {
        {"another item", [](SidebarModel& m) { m.setSelection(QStringLiteral("b")); }, false},
        {"the item already selected", [](SidebarModel& m) { m.setSelection(m.selection()); }, true},
        {"the selection cleared", [](SidebarModel& m) { m.setSelection(QString()); }, false},
        {"the window widens", [](SidebarModel& m) { m.setCompact(false); }, false},
        {"the window stays narrow", [](SidebarModel& m) { m.setCompact(true); }, true},
    };
    for (const auto& c : cases) {
        // Rows leave the window wide or another item selected, so both are put back first. The
        // popover is opened last, because either reset could close it again.
        model.setCompact(true);
        model.setSelection(s("a"));
        model.setShowingList(true);
        c.change(model);
        EXPECT_EQ(model.showingList(), c.stillOpen) << c.what;
    }

    // Widening shows the list inline again (unless folded).
    model.setCompact(true);
    model.setShowingList(true);
    model.setCompact(false);
    // The fold was never set in this test, so widening brings the list back in place of the
    // popover.
    EXPECT_TRUE(model.listInline());
    EXPECT_FALSE(model.showingList());
}

}  // namespace
