/*
 * Points the environment and the installer's search path at private folders, where tool() puts
 * fake programs. Each fake appends its arguments to one log file, which runs() reads back and
 * forgetRuns() deletes.
 */
#include "tool_place.h"
#include "build_paths.h"

#include "installer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>

namespace testing_support {

void writeFile(const QString& path, const QByteArray& bytes, bool executable) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
    f.close();
    // Adds the execute bits to the permissions the file already has.
    if (executable)
        f.setPermissions(f.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, so runs() gives an empty list before the first
    // run.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

ToolPlace::ToolPlace() {
    env().set("XDG_DATA_HOME", QFile::encodeName(data()));
    env().set("CODEX_HOME", QFile::encodeName(codexHome()));
    env().set("OMBREL_PLUGIN_SOURCE", QFile::encodeName(testing_support::pluginFolder()));
    env().set("TOOL_LOG", QFile::encodeName(log()));
    QDir().mkpath(bin());
    // The fakes are shell scripts that want cat and sleep.
    ombrel::Installer::setPath(bin() + QStringLiteral(":/usr/bin:/bin"));
}

ToolPlace::~ToolPlace() {
    // These settings are static and would otherwise reach the next test.
    ombrel::Installer::setPath(std::nullopt);
    ombrel::Installer::setRunLimit(std::chrono::seconds(120));
    ombrel::Installer::runAgain();
}

void ToolPlace::tool(const QString& name, const QByteArray& body) {
    // A run with "add" and "x" logs "add", tab, "x", tab, newline. A run without arguments logs an
    // empty line, which runs() skips.
    writeFile(bin() + u'/' + name,
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\t' \"$a\" >> \"$TOOL_LOG\"; done\necho >> \"$TOOL_LOG\"\n" + body,
              true);
}

QStringList ToolPlace::runs() const {
    QStringList lines = QString::fromUtf8(readFile(log())).split(u'\n', Qt::SkipEmptyParts);
    for (QString& line : lines)
        line.chop(1);
    return lines;
}

void ToolPlace::forgetRuns() {
    QFile::remove(log());
}

}  // namespace testing_support
