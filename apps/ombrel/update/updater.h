// The app's self-update: the signed update list on the team server
// ("downloads/update.json"), the download of the offered archive, its
// staging beside the install tree and the swap that a small script does once
// the app has quit (the script, libexec/ombrel-update, comes from
// updater/ombrel-update).
//
// The install tree is the one Hub::installRootFolder() names; its marker
// (share/ombrel/ombrel-install.json) gives the app id, the version and the
// keys that may sign the update list, written there by the packaging step.
// Beside it, share/ombrel/ombrel-install.entries lists every entry of the
// tree (written by the install and by package.sh): the swap removes the
// whole install folder, so only a folder holding nothing but those entries
// is ever replaced. A run with no marker (from the build folder) is a
// development build.
#pragma once

#include "choices.h"
#include "waits.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

class QNetworkAccessManager;

namespace ombrel {

// An update step refused, with the text the app shows for it.
class UpdateError : public std::exception {
public:
    enum class Kind {
        download,       // carries the server's status or a tool's output
        notOurs,        // carries the failed test: "another app", "version 2.0.1", ...
        unsignedList,   // no key the app trusts signed the update list
        malformed,      // the update list could not be read
        mismatch,       // the download is not the published one
        cannotReplace,  // the install tree cannot be replaced in place
        noServer,       // KELVRA_DAVID_URL names no server: carries its text
    };

    static UpdateError download(QString carried);
    static UpdateError notOurs(QString carried);
    static UpdateError unsignedList();
    static UpdateError malformed();
    static UpdateError mismatch();
    static UpdateError cannotReplace();
    static UpdateError noServer(QString setting);

    Kind kind() const { return kind_; }
    const QString& carried() const { return carried_; }
    // The text the app shows.
    QString text() const;
    const char* what() const noexcept override { return "update refused"; }

    bool operator==(const UpdateError& other) const { return kind_ == other.kind_ && text() == other.text(); }

private:
    UpdateError(Kind kind, QString carried) : kind_(kind), carried_(std::move(carried)) {}
    Kind kind_;
    QString carried_;
};

// Any other failure of an update step: no network, a time-out, a refused
// connection, a file that cannot be written. A check keeps quiet about it;
// an install shows text().
class UpdateFailure : public std::exception {
public:
    enum class Kind { transport, system };

    UpdateFailure(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}
    Kind kind() const { return kind_; }
    const QString& text() const { return text_; }
    const char* what() const noexcept override { return "update failed"; }

private:
    Kind kind_;
    QString text_;
};

namespace updates {

// The app id the marker must name, also the cache folder's name.
inline constexpr char16_t kAppId[] = u"com.kelvra.Ombrel";
// The team server used when KELVRA_DAVID_URL is not set; its host is the one
// the cannotReplace text names.
inline constexpr char16_t kDefaultServer[] = u"" OMBREL_DEFAULT_SERVER;
// The platform's entry in the update list.
inline constexpr char16_t kPlatform[] = u"linux-x86_64";
// The largest update list read; a longer one is malformed.
inline constexpr qint64 kMaxListBytes = 1024 * 1024;

// KELVRA_DAVID_URL (one trailing "/" dropped), else the default server. A
// text that is no http or https address (also an empty one) gives no URL:
// the check then fails with noServer rather than ask anywhere.
std::optional<QUrl> server();
// The marker's version, or none: a development build.
std::optional<QString> currentVersion();
// The marker's keys: base64 of 32-byte raw Ed25519 public keys.
QStringList verificationKeys();
// The list of the install tree's own entries, relative to the tree.
inline constexpr char16_t kEntriesFile[] = u"share/ombrel/ombrel-install.entries";
// The install folder when the app may replace it in place: it holds a
// marker with the app's id and nothing but the entries its list names (a
// shared prefix such as ~/.local or /usr/local never qualifies), its file
// system is not read-only and its parent is writable.
std::optional<QString> replaceable();
// The folder holds nothing but the entries of its kEntriesFile: each line a
// path relative to it, a folder's with a trailing "/". Every folder must be
// readable, and no name may hold a line break (the list could not name it).
// The swap script asks the same before it moves anything.
bool holdsOnlyItsEntries(const QString& root);
// "Ombrel/<version> (Linux)"; the version is "0" for a development build.
QByteArray userAgent();

// Reads a signed update list. No value when it has no entry for this
// platform. Throws UpdateError: unsignedList or malformed.
std::optional<UpdateOffer> offer(const QByteArray& from, const QStringList& keys, const QUrl& base);

// $XDG_CACHE_HOME/com.kelvra.Ombrel/Updates.
QString updatesFolder();
// Where an offer's archive is downloaded: "Ombrel-<version>.tar.gz" there.
QString archivePath(const UpdateOffer& offer);
// A file's SHA-256 as 64 lower-case hex digits, read in 1 MiB pieces.
// Throws UpdateFailure.
QString sha256(const QString& file);

// Blocks: run it off the main thread. Copies the archive into a new 0700
// folder beside the install folder (hashing it again while copying),
// extracts it there with GNU tar, gives the tree the install folder's name
// and verifies it. Returns the staged tree; on failure nothing staged is
// left. Throws UpdateError (mismatch, download, notOurs) or UpdateFailure.
QString stage(const QString& archive, const UpdateOffer& offer, const QString& beside);
// The staged tree is the app's own of this version with an executable
// bin/ombrel. Throws UpdateError::notOurs.
void verify(const QString& tree, const QString& version);
// Starts the swap script of the install tree detached (its own session,
// streams on /dev/null): once `pid` has ended it moves `into` to
// `replacing`, removes the staging folder and starts bin/ombrel. Returns at
// once. Throws UpdateFailure when the script cannot be started.
void relaunch(const QString& into, const QString& replacing, qint64 pid);

}  // namespace updates

// The network half of the updates, on the main thread: the check and the
// download, each a coroutine that a destroyed Updater ends with Stopped.
// It has its own network manager: the environment's proxies, certificate
// checks, redirects never from https to http, no cache.
class Updater : public QObject {
    Q_OBJECT

public:
    explicit Updater(QObject* parent = nullptr);
    ~Updater() override;

    // The offer of a version newer than currentVersion(), else none (also
    // for a development build, with no request made). Throws UpdateError
    // (noServer, with no request made; download, unsignedList, malformed) or
    // UpdateFailure (transport).
    QCoro::Task<std::optional<UpdateOffer>> check();
    // Downloads the offer to archivePath() and compares it with the offer;
    // returns that path. Throws UpdateError (download, mismatch) or
    // UpdateFailure.
    QCoro::Task<QString> download(UpdateOffer offer);
    // updates::stage in the thread pool.
    QCoro::Task<QString> stage(QString archive, UpdateOffer offer, QString beside);

    // Tests: other keys than the marker's (none: the marker's).
    void setKeys(std::optional<QStringList> keys) { keys_ = std::move(keys); }

private:
    Waits waits_;
    QNetworkAccessManager* manager_;
    std::optional<QStringList> keys_;
};

}  // namespace ombrel
