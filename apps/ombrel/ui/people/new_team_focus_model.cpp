/*
 * Tells one part of the new-team form whether it is active or current at the present step, and
 * which note goes with it. Both numbers are kept as plain ints and converted on each read, so they
 * may be set in either order.
 */
#include "people/new_team_focus_model.h"

#include "new_team_focus.h"

namespace ombrel {

namespace {

// The note of the part while it is current.
std::optional<FocusNote> noteOf(int step, int part) {
    const auto s = newTeamStepFrom(step);
    // The dereference below relies on this test failing for a step number that converts to
    // nothing.
    if (!focusCurrent(s, newTeamStepFrom(part)))
        return std::nullopt;
    return focusNote(*s);
}

}  // namespace

void NewTeamFocusModel::setStep(int step) {
    if (step == step_)
        return;
    step_ = step;
    Q_EMIT changed();
}

void NewTeamFocusModel::setPart(int part) {
    if (part == part_)
        return;
    part_ = part;
    Q_EMIT changed();
}

bool NewTeamFocusModel::active() const {
    // Whether the part is active is asked apart from whether it is current; the notes depend on
    // the latter alone.
    return focusActive(newTeamStepFrom(step_), newTeamStepFrom(part_));
}

bool NewTeamFocusModel::current() const {
    return focusCurrent(newTeamStepFrom(step_), newTeamStepFrom(part_));
}

QString NewTeamFocusModel::noteTitle() const {
    const auto note = noteOf(step_, part_);
    return note ? note->title : QString();
}

QString NewTeamFocusModel::noteText() const {
    const auto note = noteOf(step_, part_);
    return note ? note->text : QString();
}

QString NewTeamFocusModel::noteNext() const {
    const auto note = noteOf(step_, part_);
    return note ? note->next : QString();
}

bool NewTeamFocusModel::noteSkips() const {
    const auto note = noteOf(step_, part_);
    // Without a note both flags read false, just as the texts read empty.
    return note && note->skips;
}

bool NewTeamFocusModel::noteBelow() const {
    const auto note = noteOf(step_, part_);
    return note && note->below;
}

}  // namespace ombrel

#include "moc_new_team_focus_model.cpp"
