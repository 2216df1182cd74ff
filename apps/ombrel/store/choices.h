// The app's own small values: the pane on screen, the look, the AI assistant
// the user works with, an offered update, the question before leaving a team
// and the guide's cards. Each enumeration reads its text exactly (case
// counts), lists its cases in order and gives its text back.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace ombrel {

// The panes of the main window; the texts are also the pane picker's labels.
enum class Pane { chats, parts, environment };
std::optional<Pane> paneFrom(const QString& text);
QString text(Pane pane);
QList<Pane> allPanes();

// Light, dark or whatever the system shows.
enum class Appearance { system, light, dark };
std::optional<Appearance> appearanceFrom(const QString& text);
QString text(Appearance appearance);
QList<Appearance> allAppearances();

enum class AIChoice { claudeCode, codex, gemini, antigravity, cursor, grok, other };
std::optional<AIChoice> aiChoiceFrom(const QString& text);
QString text(AIChoice choice);
QList<AIChoice> allAIChoices();
size_t qHash(AIChoice choice, size_t seed = 0);

// An app update on offer.
struct UpdateOffer {
    QString version;
    QString notes;   // empty when the manifest has none
    QString url;     // of the disk image, absolute
    QString sha256;  // 64 hex digits, lower case
    qint64 size = 0;

    bool operator==(const UpdateOffer&) const = default;
};

// What the leave confirmation asks about.
struct LeaveAsk {
    QString team;
    QString label;
    bool alone = false;  // fewer than two members
    bool lead = false;   // the user leads the team

    bool operator==(const LeaveAsk&) const = default;
};

// A card of the first-run guide.
struct GuideCard {
    enum class Kind { created, joined };
    QUuid id;
    Kind kind = Kind::created;
    bool invited = false;  // with `created`: invitations went out with the new team
    QString team;
    QString teammate;  // an example handle, without "@"

    bool operator==(const GuideCard&) const = default;
};

// The guide's steps, each recorded once shown under its text.
enum class GuideStep { start, created, joined };
QString text(GuideStep step);

// A handle to show as an example teammate: from the address's first piece
// between "@" signs, its first piece before ".", "-", "_" or "+", lower-cased,
// only the letters and numbers of any script (outside the Basic Multilingual
// Plane too), at most 20 characters as a reader counts them; "max" when
// nothing is left.
QString exampleHandle(const std::optional<QString>& email);

}  // namespace ombrel
