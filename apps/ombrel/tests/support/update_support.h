// What the update tests build: Ed25519 key pairs made when a test runs (the
// repository holds none), signed update lists, tar archives written member
// by member (so that a test can hold "..", absolute names and links), fake
// install trees whose bin/ombrel records that it started, and the local
// team server serving a downloads folder.
#pragma once

#include "scoped_env.h"
#include "team_server.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class TestKey {
public:
    TestKey();
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;

    // Base64 of the 32 raw bytes.
    QString publicKey() const;
    QByteArray sign(const QByteArray& message) const;
    // Writes the private key as PEM, for ombrel-release.
    void writePem(const QString& path) const;

private:
    void* key_;
};

// The update list's payload.
nlohmann::json listBody(const std::string& version, const std::string& url, const std::string& sha256,
                        long long size);
// {"payload": base64(body), "signature": base64(key's signature over it)}.
QByteArray signedList(const TestKey& key, const QByteArray& payload);
QByteArray signedList(const TestKey& key, const nlohmann::json& body);

// One member of a tar archive.
struct TarMember {
    std::string name;
    char type = '0';       // '0' file, '5' folder, '2' symbolic link, '1' hard link
    std::string data;      // a file's bytes
    std::string link;      // a link's target
    unsigned mode = 0644;
};
// A gzip-compressed ustar archive of the members, in order.
QByteArray tarGz(const std::vector<TarMember>& members);
// The members of an install tree under `top` of this app id and version
// (none: no marker; an empty app id or version: the key left out); bin/ombrel
// appends "<version> <its own path as started>" to $OMBREL_TEST_STARTS.
std::vector<TarMember> treeMembers(const std::string& top, const std::optional<std::string>& appId,
                                   const std::optional<std::string>& version);

// Writes the tree of treeMembers at `folder`, with keys in its marker, the
// swap script and the list of its entries (writeEntries).
void writeTree(const QString& folder, const std::string& version, const QStringList& keys = {});
// Lists everything now under `folder` in its share/ombrel/ombrel-install.entries
// (the list included), as the install and package.sh do.
void writeEntries(const QString& folder);

QString sha256Hex(const QByteArray& data);
bool writeFile(const QString& path, const QByteArray& data);
QByteArray readFile(const QString& path);

// Where an update runs: a temporary home with XDG cache, an install tree
// "<root>/apps/Ombrel" the updater takes for the running app's (1.0.0 unless
// told), and the local team server with --downloads, which
// KELVRA_DAVID_URL names.
class UpdatePlace {
public:
    UpdatePlace();
    ~UpdatePlace();

    QString path(const QString& name) const { return dir_.filePath(name); }
    QString install() const { return path(QStringLiteral("apps/Ombrel")); }
    QString downloads() const { return path(QStringLiteral("downloads")); }
    QString starts() const { return path(QStringLiteral("starts")); }
    ScopedEnv& env() { return env_; }
    const TestKey& key() const { return key_; }

    bool startServer();
    const std::string& base() const { return base_; }
    // A control call to the server; the reply's JSON.
    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) const;
    // The requests the server logged for this path.
    nlohmann::json requests(const std::string& path) const;

    // Puts an archive in the downloads folder; its offer at the server.
    void publish(const QString& name, const QByteArray& data);

private:
    QTemporaryDir dir_;
    ScopedEnv env_;
    TestKey key_;
    std::unique_ptr<teamserver::TeamServer> server_;
    std::string base_;
};

}  // namespace testing_support
