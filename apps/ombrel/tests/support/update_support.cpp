/*
 * Makes what a test of updating needs: a signing key, signed release lists, gzipped tar archives,
 * an installed tree and a server to fetch from. A body from listBody() goes through signedList(),
 * and members from treeMembers() go through tarGz(); publish() then puts bytes in the server's
 * download folder. writeTree() takes its files from the same treeMembers(), so an installed tree
 * and an archive are alike. UpdatePlace ties these together, and its tree carries the public half
 * of the key that it holds.
 */
#include "update_support.h"

#include "hub_client.h"
#include "updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

namespace testing_support {

namespace {

EVP_PKEY* asKey(void* key) {
    return static_cast<EVP_PKEY*>(key);
}

// One 512-byte ustar header.
std::string header(const TarMember& m) {
    // Starts as zero bytes, so fields that are not written, and the ends of short ones, are
    // already NUL.
    std::string h(512, '\0');
    const auto put = [&h](size_t at, size_t width, const std::string& text) {
        std::memcpy(h.data() + at, text.data(), std::min(width, text.size()));
    };
    // Fills all but the last byte with digits: width 8 and mode 0755 give "0000755" and the NUL
    // already there.
    const auto octal = [&put](size_t at, size_t width, unsigned long long value) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%0*llo", int(width - 1), value);
        put(at, width - 1, buffer);
    };
    put(0, 100, m.name);
    octal(100, 8, m.mode);
    octal(108, 8, 0);
    octal(116, 8, 0);
    // Only a plain file has a size, matching tarGz(), which writes data for type '0' alone. A size
    // on another type would make a reader skip the next header.
    octal(124, 12, m.type == '0' ? m.data.size() : 0);
    // A fixed time, so the same members give the same header bytes.
    octal(136, 12, 1700000000);
    h[156] = m.type;
    put(157, 100, m.link);
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    put(265, 32, "root");
    put(297, 32, "root");
    // The checksum is taken with its own field read as eight spaces, so this has to follow every
    // other field. The largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits the
    // six digits.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    // Unsigned, so that bytes above 127 add to the sum instead of lowering it.
    for (unsigned char c : h)
        sum += c;
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%06o", sum);
    std::memcpy(h.data() + 148, buffer, 6);
    h[154] = '\0';
    h[155] = ' ';
    return h;
}

}  // namespace

// A new Ed25519 key for each object; key_ owns it and the destructor frees it.
TestKey::TestKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* made = nullptr;
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &made);
    EVP_PKEY_CTX_free(context);
    key_ = made;
}

TestKey::~TestKey() {
    EVP_PKEY_free(asKey(key_));
}

QString TestKey::publicKey() const {
    unsigned char raw[32];
    // Goes in as the room in the buffer and comes back as the length written; a raw Ed25519 public
    // key is 32 bytes.
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(asKey(key_), raw, &size);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(raw), qsizetype(size)).toBase64());
}

QByteArray TestKey::sign(const QByteArray& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t size = sizeof signature;
    // No digest is named because Ed25519 does its own hashing, and it signs the whole message in
    // one call.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, asKey(key_));
    EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(message.constData()),
                   size_t(message.size()));
    EVP_MD_CTX_free(context);
    return QByteArray(reinterpret_cast<const char*>(signature), qsizetype(size));
}

void TestKey::writePem(const QString& path) const {
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "w");
    ASSERT_NE(file, nullptr);
    // No cipher and no passphrase, so the key is written unencrypted and can be read without a
    // prompt.
    PEM_write_PrivateKey(file, asKey(key_), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

nlohmann::json listBody(const std::string& version, const std::string& url, const std::string& sha256,
                        long long size) {
    return {{"version", version},
            {"notes", "Faster."},
            {"platforms", {{"linux-x86_64", {{"url", url}, {"sha256", sha256}, {"size", size}}}}}};
}

QByteArray signedList(const TestKey& key, const QByteArray& payload) {
    // The signature covers the raw payload, not its base64 text. Base64 carries those bytes
    // unchanged, so a check does not depend on how JSON is laid out.
    const nlohmann::json list{{"payload", payload.toBase64().toStdString()},
                              {"signature", key.sign(payload).toBase64().toStdString()}};
    return QByteArray::fromStdString(list.dump());
}

QByteArray signedList(const TestKey& key, const nlohmann::json& body) {
    return signedList(key, QByteArray::fromStdString(body.dump()));
}

QByteArray tarGz(const std::vector<TarMember>& members) {
    std::string tar;
    for (const TarMember& m : members) {
        tar += header(m);
        if (m.type == '0') {
            tar += m.data;
            // Pads the data to whole blocks: 700 bytes get 324 zeros, and 512 get none thanks to
            // the outer remainder.
            tar.append((512 - m.data.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks end a tar archive.
    tar.append(1024, '\0');
    QProcess gzip;
    // With -n gzip stores no name or time, so equal input packs to equal bytes.
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n")});
    gzip.write(tar.data(), qint64(tar.size()));
    // gzip finishes only at the end of its input; without this the unlimited wait below would not
    // return.
    gzip.closeWriteChannel();
    gzip.waitForFinished(-1);
    return gzip.readAllStandardOutput();
}

std::vector<TarMember> treeMembers(const std::string& top, const std::optional<std::string>& appId,
                                   const std::optional<std::string>& version) {
    // Folders stand before what they hold. The program is a script that appends its version, or
    // "?", and the path it was run by to the file named in OMBREL_TEST_STARTS, which shows which
    // copy was started.
    std::vector<TarMember> members{
        {top + "/", '5', "", "", 0755},
        {top + "/bin/", '5', "", "", 0755},
        {top + "/bin/ombrel", '0',
         "#!/bin/sh\nprintf '%s %s\\n' '" + version.value_or("?") + "' \"$0\" >> \"$OMBREL_TEST_STARTS\"\n",
         "", 0755},
        {top + "/share/", '5', "", "", 0755},
        {top + "/share/ombrel/", '5', "", "", 0755},
    };
    // Three cases for each value: with both absent there is no marker file, an empty one leaves
    // its key out, and any other is written. An empty appId with version "1.0.0" gives a marker
    // with the version alone.
    if (appId || version) {
        nlohmann::json marker = nlohmann::json::object();
        if (appId && !appId->empty())
            marker["app_id"] = *appId;
        if (version && !version->empty())
            marker["version"] = *version;
        members.push_back({top + "/share/ombrel/ombrel-install.json", '0', marker.dump() + "\n"});
    }
    return members;
}

void writeTree(const QString& folder, const std::string& version, const QStringList& keys) {
    QDir().mkpath(folder + QStringLiteral("/bin"));
    QDir().mkpath(folder + QStringLiteral("/share/ombrel"));
    QDir().mkpath(folder + QStringLiteral("/libexec"));
    for (const TarMember& m : treeMembers("t", "com.kelvra.Ombrel", version)) {
        if (m.type != '0')
            continue;
        // Drops the one-letter top folder: "t/bin/ombrel" becomes "/bin/ombrel".
        const QString path = folder + QString::fromStdString(m.name.substr(1));
        writeFile(path, QByteArray::fromStdString(m.data));
        // Qt keeps its permission flags in hex digits for owner, user, group and other, so the
        // octal mode cannot be passed on as it is.
        QFile::setPermissions(path, m.mode & 0100 ? QFileDevice::Permissions(0x7755) : QFileDevice::Permissions(0x6644));
    }
    // Replaces the marker written in the loop, which has no place for the update keys.
    nlohmann::json marker{{"app_id", "com.kelvra.Ombrel"}, {"version", version}};
    if (!keys.isEmpty()) {
        marker["update_keys"] = nlohmann::json::array();
        for (const QString& k : keys)
            marker["update_keys"].push_back(k.toStdString());
    }
    writeFile(folder + QStringLiteral("/share/ombrel/ombrel-install.json"), QByteArray::fromStdString(marker.dump()));
    // The swap script of the source tree, where an installed tree has it.
    const QString script = folder + QStringLiteral("/libexec/ombrel-update");
    // QFile::copy does not overwrite, so an older script has to go first when the folder is
    // written again.
    QFile::remove(script);
    QFile::copy(QStringLiteral(OMBREL_UPDATE_SCRIPT), script);
    // Last, so that the list names everything written above.
    writeEntries(folder);
}

void writeEntries(const QString& folder) {
    const QString list = folder + u'/' + QString::fromUtf16(ombrel::updates::kEntriesFile);
    // Made empty before the walk so that the list names itself too.
    writeFile(list, {});
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A link to a folder also answers isDir(), but is listed as a link, without the slash.
        const bool folderEntry = it.fileInfo().isDir() && !it.fileInfo().isSymLink();
        entries.append(QDir(folder).relativeFilePath(path) + (folderEntry ? QStringLiteral("/") : QString()));
    }
    // The walk has no promised order; sorting makes the list the same each time.
    entries.sort();
    writeFile(list, (entries.join(u'\n') + u'\n').toUtf8());
}

QString sha256Hex(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

bool writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

UpdatePlace::UpdatePlace() {
    env_.set("HOME", path(QStringLiteral("home")).toUtf8());
    env_.set("XDG_CACHE_HOME", path(QStringLiteral("cache")).toUtf8());
    env_.set("OMBREL_TEST_STARTS", starts().toUtf8());
    // A proxy set on the machine must not come between the test and the local server.
    env_.unset("http_proxy");
    env_.unset("https_proxy");
    env_.unset("HTTP_PROXY");
    env_.unset("HTTPS_PROXY");
    env_.unset("all_proxy");
    env_.unset("ALL_PROXY");
    // Holds until startServer() puts in the address of the running server.
    env_.set("KELVRA_DAVID_URL", "http://127.0.0.1:9");
    QDir().mkpath(downloads());
    writeTree(install(), "1.0.0", {key_.publicKey()});
    // Static, so the destructor has to take it back before the next test.
    ombrel::Hub::setInstallRoot(install());
}

UpdatePlace::~UpdatePlace() {
    ombrel::Hub::setInstallRoot(std::nullopt);
    if (server_)
        server_->stop();
}

bool UpdatePlace::startServer() {
    teamserver::Options options;
    options.downloads = downloads().toStdString();
    server_ = std::make_unique<teamserver::TeamServer>(options);
    if (!server_->start())
        return false;
    base_ = server_->base();
    env_.set("KELVRA_DAVID_URL", QByteArray::fromStdString(base_));
    return true;
}

nlohmann::json UpdatePlace::control(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) const {
    httplib::Client c(base_);
    c.set_read_timeout(30);
    const std::string target = "/_control/" + path;
    httplib::Result r = method == "GET"      ? c.Get(target)
                        : method == "DELETE" ? c.Delete(target)
                                             : c.Post(target, body.is_null() ? "" : body.dump(), "application/json");
    EXPECT_TRUE(r && r->status / 100 == 2) << method << " " << path;
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
}

nlohmann::json UpdatePlace::requests(const std::string& path) const {
    // The path goes into the query as given, so the caller encodes any "&" or "#" in it.
    return control("GET", "requests?path=" + path);
}

void UpdatePlace::publish(const QString& name, const QByteArray& data) {
    ASSERT_TRUE(writeFile(downloads() + u'/' + name, data));
}

}  // namespace testing_support
