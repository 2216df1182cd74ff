// The models of LevelBadge and LevelMenu: a level's texts for the badge that
// tells the user their own level, and the entries of the menu that shows a
// level and offers others. Levels come from QML as their texts ("lead",
// "admin", ...); one that names no level shows as a member.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqml.h>

namespace ombrel {

class LevelBadgeModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString level READ level WRITE setLevel NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString help READ help NOTIFY changed)

public:
    explicit LevelBadgeModel(QObject* parent = nullptr) : QObject(parent) {}

    QString level() const { return level_; }
    void setLevel(const QString& level);
    QString text() const;
    QString help() const;

Q_SIGNALS:
    void changed();

private:
    QString level_;
};

class LevelMenuModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString current READ current WRITE setCurrent NOTIFY changed)
    Q_PROPERTY(QStringList choices READ choices WRITE setChoices NOTIFY changed)
    // The menu's label and help: those of the current level.
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString help READ help NOTIFY changed)
    // One map per choice that names a level, in the choices' order: level,
    // title and help. They change with the choices only: a new current level
    // moves the checkmark without making the menu's entries anew.
    Q_PROPERTY(QVariantList entries READ entries NOTIFY entriesChanged)
    // The level of the entry that shows the checkmark, "" when the current
    // level is not offered.
    Q_PROPERTY(QString checkedLevel READ checkedLevel NOTIFY changed)

public:
    explicit LevelMenuModel(QObject* parent = nullptr) : QObject(parent) {}

    QString current() const { return current_; }
    void setCurrent(const QString& level);
    QStringList choices() const { return choices_; }
    void setChoices(const QStringList& levels);
    QString title() const;
    QString help() const;
    QVariantList entries() const;
    QString checkedLevel() const;

    // An entry was chosen: picked() with its level, unless it is the level
    // the menu shows already.
    Q_INVOKABLE void choose(const QString& level);

Q_SIGNALS:
    void changed();
    void entriesChanged();
    void picked(const QString& level);

private:
    QString current_;
    QStringList choices_;
};

}  // namespace ombrel
