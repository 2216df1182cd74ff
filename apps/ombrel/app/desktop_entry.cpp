/*
 * Finds the install tree the running program belongs to, copies the tree's desktop entry into the
 * user's folder with absolute paths, and claims ombrel: links for it. around() derives a root from
 * the program's path and at() accepts it only if the marker reads; the entry's source, its file
 * name and the paths written into it all come from that root and appId. LinkClaim needs only the
 * desktop name: it runs one xdg-mime process after another on the event loop, and the outcome
 * arrives through `finished`.
 */
#include "desktop_entry.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace ombrel {

namespace {

const QString kScheme = QStringLiteral("x-scheme-handler/ombrel");

}  // namespace

std::optional<InstallTree> InstallTree::around(const QString& executable) {
    const QFileInfo info(executable);
    // A program run from a folder of another name belongs to no tree, so no marker is looked for.
    if (info.dir().dirName() != u"bin")
        return std::nullopt;
    // /opt/ombrel/bin/ombrel gives /opt/ombrel/bin/.., which cleans to the root /opt/ombrel.
    return at(QDir::cleanPath(info.absolutePath() + QStringLiteral("/..")));
}

std::optional<InstallTree> InstallTree::at(const QString& root) {
    QFile marker(root + QStringLiteral("/share/ombrel/ombrel-install.json"));
    if (!marker.open(QIODevice::ReadOnly))
        return std::nullopt;
    // A marker that does not parse gives an empty object, whose values are no strings, so the
    // check below turns it away too.
    const QJsonDocument document = QJsonDocument::fromJson(marker.read(64 * 1024));
    const QJsonValue id = document.object().value(u"app_id");
    const QJsonValue version = document.object().value(u"version");
    // The id becomes a file name in the tree and in the user's folder; a slash in it would lead to
    // some other folder.
    if (!id.isString() || !version.isString() || id.toString().isEmpty() || id.toString().contains(u'/'))
        return std::nullopt;
    return InstallTree{root, id.toString(), version.toString()};
}

QString InstallTree::executable() const {
    return root + QStringLiteral("/bin/ombrel");
}

QString InstallTree::carriedEntry() const {
    return root + QStringLiteral("/share/applications/") + desktopName();
}

QString InstallTree::icon() const {
    return root + QStringLiteral("/share/icons/hicolor/scalable/apps/") + appId + QStringLiteral(".svg");
}

QString execLine(const QString& program) {
    // A path without reserved characters stays bare: some launchers (the
    // xdg-open of xdg-utils 1.1) take the Exec value apart at spaces and
    // never unquote it. Any other is quoted: inside the quotes '"', '`', '$'
    // and a backslash take a backslash; then the key's value escapes each backslash
    // again. '%' doubles as a field code either way.
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString out;
    const bool quote = std::any_of(program.begin(), program.end(), [](QChar c) { return reserved.contains(c); });
    if (!quote) {
        out = program;
    } else {
        for (const QChar c : program) {
            if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
                out += u'\\';
            out += c;
        }
        // This must follow the loop, so that the backslashes added there are doubled too: a$b
        // becomes a\$b and then a\\$b, and a single backslash in the path ends as four.
        out.replace(u'\\', QStringLiteral("\\\\"));
        out = u'"' + out + u'"';
    }
    // Done before %u is appended, which has to keep its single percent sign to stay a field code.
    out.replace(u'%', QStringLiteral("%%"));
    return out + QStringLiteral(" %u");
}

std::optional<QByteArray> userEntry(const InstallTree& tree) {
    QFile carried(tree.carriedEntry());
    if (!carried.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray out;
    bool inMain = false;
    for (const QByteArray& line : carried.readAll().split('\n')) {
        // Only keys of the main group are rewritten; another group, such as a desktop action,
        // keeps its own Exec and Icon lines.
        if (line.startsWith('['))
            inMain = line.trimmed() == "[Desktop Entry]";
        if (inMain && line.startsWith("Exec="))
            out += "Exec=" + execLine(tree.executable()).toUtf8();
        else if (inMain && line.startsWith("Icon="))
            out += "Icon=" + tree.icon().toUtf8();
        else if (inMain && line.startsWith("TryExec="))
            out += "TryExec=" + tree.executable().toUtf8();
        else
            out += line;
        out += '\n';
    }
    // Splitting gives one piece more than there are newlines, so the loop adds one newline too
    // many: "a\n" splits into "a" and "", comes out as "a\n\n" and is cut back to "a\n".
    out.chop(1);
    return out;
}

QString applicationsFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/applications");
}

bool placeEntry(const InstallTree& tree, const QString& folder) {
    const std::optional<QByteArray> entry = userEntry(tree);
    if (!entry)
        return false;
    const QString path = folder + u'/' + tree.desktopName();
    QFile present(path);
    // One byte more than the entry is asked for, so a longer file that merely begins with the same
    // text counts as different. An identical file is left alone and reported as not written.
    if (present.open(QIODevice::ReadOnly) && present.read(entry->size() + 1) == *entry)
        return false;
    present.close();
    if (!QDir().mkpath(folder))
        return false;
    // The text goes to a temporary file that replaces the old entry only at commit(). A failed
    // write makes commit() return false, so its result need not be checked separately, and the old
    // entry stays.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(*entry);
    return file.commit();
}

LinkClaim::LinkClaim(QString desktopName, QObject* parent) : QObject(parent), desktopName_(std::move(desktopName)) {}

LinkClaim::~LinkClaim() {
    for (QProcess* child : findChildren<QProcess*>()) {
        // Cut off first: killing the process would otherwise emit its finished signal into the
        // lambdas of an object that is being destroyed.
        child->disconnect(this);
        child->kill();
        child->waitForFinished(1000);
    }
}

void LinkClaim::start() {
    auto* query = new QProcess(this);
    query->setStandardInputFile(QProcess::nullDevice());
    query->setStandardErrorFile(QProcess::nullDevice());
    connect(query, &QProcess::finished, this, [this, query](int code, QProcess::ExitStatus status) {
        query->deleteLater();
        const QString handler = QString::fromUtf8(query->readAllStandardOutput()).trimmed();
        // A non-zero exit that printed nothing counts as "no handler" and goes on to the claim; a
        // crash, or an error exit with output, ends here.
        if (status != QProcess::NormalExit || code != 0) {
            // xdg-mime answers 4 when nothing handles the type.
            if (status != QProcess::NormalExit || !handler.isEmpty()) {
                Q_EMIT finished(Result::failed, handler);
                return;
            }
        }
        // Another program's claim is left as it is, and its desktop name is passed on to the
        // listener.
        if (!handler.isEmpty() && handler != desktopName_) {
            Q_EMIT finished(Result::other, handler);
            return;
        }
        auto* set = new QProcess(this);
        set->setStandardInputFile(QProcess::nullDevice());
        set->setStandardOutputFile(QProcess::nullDevice());
        set->setStandardErrorFile(QProcess::nullDevice());
        connect(set, &QProcess::finished, this, [this, set](int setCode, QProcess::ExitStatus setStatus) {
            set->deleteLater();
            const bool ok = setStatus == QProcess::NormalExit && setCode == 0;
            Q_EMIT finished(ok ? Result::claimed : Result::failed, ok ? desktopName_ : QString());
        });
        // A process that never started emits no finished signal, so this is the only answer in
        // that case. Other errors are ignored here because a crash also ends in finished, and
        // `finished` of the claim would be emitted twice.
        connect(set, &QProcess::errorOccurred, this, [this, set](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                set->deleteLater();
                Q_EMIT finished(Result::failed, QString());
            }
        });
        set->start(QStringLiteral("xdg-mime"), {QStringLiteral("default"), desktopName_, kScheme});
    });
    // As for the second process: without xdg-mime on the machine, the claim ends here as failed.
    connect(query, &QProcess::errorOccurred, this, [this, query](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            query->deleteLater();
            Q_EMIT finished(Result::failed, QString());
        }
    });
    query->start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), kScheme});
}

}  // namespace ombrel

#include "moc_desktop_entry.cpp"
