// The coached new-team sheet: steps from their numbers, which parts are
// bright and which carries the note at each step, and the notes' texts.
#include "new_team_focus.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <climits>

using namespace ombrel;

namespace {

using Step = std::optional<NewTeamStep>;

// Checks the functions behind the coached sheet against tables of cases: a number becomes a step
// or nothing, a step and a part give the bright and the note-carrying state, and a step gives its
// note. An empty step stands for a sheet that is not coaching, an empty part for one that belongs
// to no step. The functions are called directly, with no sheet or Store.
TEST(NewTeamStep, FromItsNumberInOrder) {
    EXPECT_EQ(allNewTeamSteps(), (QList<NewTeamStep>{NewTeamStep::name, NewTeamStep::invite, NewTeamStep::create}));
    const struct {
        int raw;
        Step step;
    } cases[] = {
        {0, NewTeamStep::name},  {1, NewTeamStep::invite},    {2, NewTeamStep::create},
        {-1, std::nullopt},      {3, std::nullopt},           {INT_MIN, std::nullopt},
        {INT_MAX, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(newTeamStepFrom(c.raw), c.step) << c.raw;
    // The way back: each listed step must survive the turn to its number and back, so a step added
    // to the list but not to the conversion fails here.
    for (const NewTeamStep step : allNewTeamSteps())
        EXPECT_EQ(newTeamStepFrom(int(step)), step);
}

// A part is bright when there is no step or when it is the step's own; it carries the note only
// when there is a step and it is that step's. Two empty values are equal, yet none/none expects no
// note, so comparing alone is not enough.
TEST(NewTeamFocus, ActiveAndCurrentForEveryStepAndPart) {
    const Step none;
    const Step name = NewTeamStep::name, invite = NewTeamStep::invite, create = NewTeamStep::create;
    const struct {
        Step step, part;
        bool active, current;
    } cases[] = {
        // Not coaching: every part bright, none carries a note.
        {none, none, true, false},
        {none, name, true, false},
        {none, create, true, false},
        // Coaching: only the step's own part.
        {name, name, true, true},
        {name, invite, false, false},
        {name, none, false, false},
        {invite, invite, true, true},
        {invite, create, false, false},
        {create, create, true, true},
        {create, name, false, false},
        {create, none, false, false},
    };
    for (const auto& c : cases) {
        // The -1 only serves the message: it prints an empty step or part as a number that no step
        // has.
        EXPECT_EQ(focusActive(c.step, c.part), c.active) << int(c.step.value_or(NewTeamStep(-1))) << "/"
                                                         << int(c.part.value_or(NewTeamStep(-1)));
        EXPECT_EQ(focusCurrent(c.step, c.part), c.current) << int(c.step.value_or(NewTeamStep(-1))) << "/"
                                                           << int(c.part.value_or(NewTeamStep(-1)));
    }
}

TEST(NewTeamFocus, TheNoteOfEachStep) {
    const struct {
        NewTeamStep step;
        FocusNote note;
    } cases[] = {
        {NewTeamStep::name,
         {s("Name your team"), s("Use the work you share, such as Launch."), s("Next"), true, true}},
        {NewTeamStep::invite,
         {s("Invite your teammates"),
          s("Add their emails. They get the invitation by email and in Ombrel, and joining is free. You can also "
            "invite people later."),
          s("Next"), true, false}},
        {NewTeamStep::create,
         {s("Create it"), s("Click Create team. Next you will see what to say in your AI."), s("Got it"), false,
          false}},
    };
    for (const auto& c : cases) {
        // Compared field by field, so a failure names the field; the two flags add the title to
        // say which step it was.
        const FocusNote note = focusNote(c.step);
        EXPECT_EQ(note.title, c.note.title);
        EXPECT_EQ(note.text, c.note.text);
        EXPECT_EQ(note.next, c.note.next);
        EXPECT_EQ(note.skips, c.note.skips) << note.title.toStdString();
        EXPECT_EQ(note.below, c.note.below) << note.title.toStdString();
    }
}

}  // namespace
