/*
 * Maps the coached step to which part of the sheet is usable and which carries the note. The two
 * predicates differ in one case: with no step, every part is active but none is current.
 */
#include "new_team_focus.h"

namespace ombrel {

std::optional<NewTeamStep> newTeamStepFrom(int raw) {
    // Relies on the enumerators running without gaps from name to create; a step added after
    // create is refused until this bound moves.
    if (raw < int(NewTeamStep::name) || raw > int(NewTeamStep::create))
        return std::nullopt;
    return NewTeamStep(raw);
}

QList<NewTeamStep> allNewTeamSteps() {
    return {NewTeamStep::name, NewTeamStep::invite, NewTeamStep::create};
}

bool focusActive(std::optional<NewTeamStep> step, std::optional<NewTeamStep> part) {
    return !step || step == part;
}

bool focusCurrent(std::optional<NewTeamStep> step, std::optional<NewTeamStep> part) {
    // Without the first test two empty optionals would compare equal, and a part of no step would
    // count as current.
    return step && step == part;
}

FocusNote focusNote(NewTeamStep step) {
    switch (step) {
    case NewTeamStep::name:
        return {QStringLiteral("Name your team"), QStringLiteral("Use the work you share, such as Launch."),
                QStringLiteral("Next"), true, true};
    case NewTeamStep::invite:
        return {QStringLiteral("Invite your teammates"),
                QStringLiteral("Add their emails. They get the invitation by email and in Ombrel, and joining is "
                               "free. You can also invite people later."),
                QStringLiteral("Next"), true, false};
    case NewTeamStep::create:
        return {QStringLiteral("Create it"),
                QStringLiteral("Click Create team. Next you will see what to say in your AI."),
                QStringLiteral("Got it"), false, false};
    }
    return {};
}

}  // namespace ombrel
