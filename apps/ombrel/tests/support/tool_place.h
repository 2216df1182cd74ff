// A private place for the connection tests: HubPlace's home and folders, the
// data and Codex folders inside it, the carried plug-in, and a folder of
// tools ahead of the system's folders as the installer's whole search path.
#pragma once

#include "hub_process.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace testing_support {

void writeFile(const QString& path, const QByteArray& bytes, bool executable = false);
QByteArray readFile(const QString& path);

class ToolPlace : public HubPlace {
public:
    ToolPlace();
    ~ToolPlace();

    QString bin() const { return path(QStringLiteral("bin")); }
    QString data() const { return path(QStringLiteral("data")); }
    QString codexHome() const { return path(QStringLiteral("codex home")); }
    // Where Installer::place puts the copy.
    QString placed() const { return data() + QStringLiteral("/Ombrel/plugin"); }
    // A tool in bin that logs its arguments (one line a run, a tab after
    // each), then runs the body.
    void tool(const QString& name, const QByteArray& body = QByteArray());
    // The logged runs, oldest first, without the last tab.
    QStringList runs() const;
    void forgetRuns();

private:
    QString log() const { return path(QStringLiteral("tool.log")); }
};

}  // namespace testing_support
