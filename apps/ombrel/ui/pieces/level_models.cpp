/*
 * Turns level texts into what the level badge and the level menu show. Each model stores only the
 * strings QML gave it and works out its texts and entries anew on each read, so nothing derived
 * can go stale. A setter stores the value before it signals, because bindings read the model again
 * during the signal.
 */
#include "pieces/level_models.h"

#include "environment.h"

#include <QVariantMap>

namespace ombrel {

void LevelBadgeModel::setLevel(const QString& level) {
    if (level == level_)
        return;
    level_ = level;
    Q_EMIT changed();
}

QString LevelBadgeModel::text() const {
    return levelBadgeText(shownLevel(level_));
}

QString LevelBadgeModel::help() const {
    return levelDescription(shownLevel(level_));
}

void LevelMenuModel::setCurrent(const QString& level) {
    if (level == current_)
        return;
    current_ = level;
    Q_EMIT changed();
}

void LevelMenuModel::setChoices(const QStringList& levels) {
    if (levels == choices_)
        return;
    choices_ = levels;
    // `entries` has a signal of its own, while `choices` and `checkedLevel` are read again on
    // `changed`, so new choices need both.
    Q_EMIT entriesChanged();
    Q_EMIT changed();
}

QString LevelMenuModel::title() const {
    return ombrel::title(shownLevel(current_));
}

QString LevelMenuModel::help() const {
    return levelDescription(shownLevel(current_));
}

QVariantList LevelMenuModel::entries() const {
    QVariantList out;
    QList<TeamLevel> listed;
    for (const QString& choice : choices_) {
        const auto level = teamLevelFrom(choice);
        // One entry per level: the menu is keyed by the level.
        if (!level || listed.contains(*level))
            continue;
        listed.append(*level);
        out.append(QVariantMap{
            {QStringLiteral("level"), text(*level)},
            {QStringLiteral("title"), ombrel::title(*level)},
            {QStringLiteral("help"), levelDescription(*level)},
        });
    }
    return out;
}

QString LevelMenuModel::checkedLevel() const {
    const TeamLevel shown = shownLevel(current_);
    // A choice that names no level is an empty optional and equals no level, so it never gets the
    // checkmark, even when the current text falls back to a member.
    for (const QString& choice : choices_)
        if (teamLevelFrom(choice) == shown)
            return text(shown);
    return {};
}

void LevelMenuModel::choose(const QString& level) {
    const auto chosen = teamLevelFrom(level);
    if (!chosen || *chosen == shownLevel(current_))
        return;
    // The current level stays as it is here; the checkmark moves only once someone calls
    // `setCurrent`.
    Q_EMIT picked(text(*chosen));
}

}  // namespace ombrel

#include "moc_level_models.cpp"
