// The app's place on the desktop when it runs from an install tree: the
// tree is known by its marker (share/ombrel/ombrel-install.json, with the
// app id and version), its desktop entry is copied into the user's
// applications folder with the tree's own paths, and ombrel: links are
// claimed with xdg-mime unless another program handles them.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

namespace ombrel {

struct InstallTree {
    QString root;  // holds bin/, libexec/ and share/
    QString appId;
    QString version;

    // The tree whose bin/ holds `executable`, when its marker reads.
    static std::optional<InstallTree> around(const QString& executable);
    // The tree at `root`, when its marker reads.
    static std::optional<InstallTree> at(const QString& root);

    QString executable() const;
    QString desktopName() const { return appId + QStringLiteral(".desktop"); }
    // The entry the tree carries, with Exec naming the program on the PATH.
    QString carriedEntry() const;
    QString icon() const;
};

// The value of an Exec key that runs `program` with the link: the path,
// quoted and escaped as the desktop entry rules ask when it holds a reserved
// character, then "%u".
QString execLine(const QString& program);

// The carried entry with Exec and Icon pointing into the tree; none when the
// carried entry cannot be read.
std::optional<QByteArray> userEntry(const InstallTree& tree);

// The user's applications folder ($XDG_DATA_HOME/applications).
QString applicationsFolder();

// Writes the user's copy of the entry when it is missing or differs; true
// when it was written.
bool placeEntry(const InstallTree& tree, const QString& folder);

// Asks xdg-mime who handles ombrel: links and makes this entry the handler
// when nobody or this entry already is. Runs in the background; the
// `finished` signal tells what it did.
class LinkClaim : public QObject {
    Q_OBJECT

public:
    enum class Result { claimed, other, failed };

    explicit LinkClaim(QString desktopName, QObject* parent = nullptr);
    // A question still running when the app ends is not waited for.
    ~LinkClaim() override;
    void start();

Q_SIGNALS:
    void finished(LinkClaim::Result result, const QString& handler);

private:
    QString desktopName_;
};

}  // namespace ombrel
