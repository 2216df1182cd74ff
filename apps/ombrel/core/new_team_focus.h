// The coached new-team sheet: the steps it walks through one at a time, which
// part of the sheet is bright and usable at a step, and the note shown next
// to the part of the current step.
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace ombrel {

enum class NewTeamStep { name = 0, invite = 1, create = 2 };

// An integer outside 0 to 2 names no step.
std::optional<NewTeamStep> newTeamStepFrom(int raw);
QList<NewTeamStep> allNewTeamSteps();

// A part is active (bright, takes clicks) while the sheet coaches nothing or
// coaches the part's own step; a part of no step is dimmed at every step.
bool focusActive(std::optional<NewTeamStep> step, std::optional<NewTeamStep> part);
// The part of the step the sheet is on: it carries the note.
bool focusCurrent(std::optional<NewTeamStep> step, std::optional<NewTeamStep> part);

// The note next to the current part; the last step cannot be skipped.
struct FocusNote {
    QString title;
    QString text;
    QString next;
    bool skips = false;
    // Hangs below the part; otherwise it stands above it.
    bool below = false;

    bool operator==(const FocusNote&) const = default;
};
FocusNote focusNote(NewTeamStep step);

}  // namespace ombrel
