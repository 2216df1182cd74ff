/*
 * Finds, fetches, checks and unpacks a newer release, then starts the script that is to swap it
 * in. check() fetches the list and updates::offer() checks its signature and makes an UpdateOffer;
 * download() streams the archive to the cache and compares it with that offer; stage() unpacks a
 * rechecked copy beside the install; relaunch() hands both trees to the script. Hashing and
 * unpacking run on worker threads, whose failures come back as values. UpdateError carries a
 * refusal or an unusable answer, UpdateFailure a network or system fault.
 */
#include "updater.h"

#include "hub_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>

namespace ombrel {

namespace {

constexpr qint64 kChunk = 1024 * 1024;
// The install tree's list is a few dozen lines; a larger one is no list of
// ours.
constexpr qint64 kMaxEntriesBytes = 1024 * 1024;

QString markerPath(const QString& root) {
    return root + QStringLiteral("/share/ombrel/ombrel-install.json");
}

// The marker as an object; empty when it is missing or not one.
QJsonObject readMarker(const QString& root) {
    QFile file(markerPath(root));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads at most 64 KiB. Text that is cut in mid-object or is no JSON object gives an empty
    // object, so callers see missing values, not an error.
    return QJsonDocument::fromJson(file.read(64 * 1024)).object();
}

QString host(const QString& url) {
    return QUrl(url).host();
}

// Standard base64 and nothing else: the alphabet, padding only at the end,
// a length that is a multiple of 4 and no stray bits (the text must be what
// encoding its bytes gives back), so one signed list has one spelling.
std::optional<QByteArray> strictBase64(const QByteArray& text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        // This lets "AB=C" through, as its "=" is in the last two places; the decoding and the
        // round trip below refuse it.
        if (!alphabet && !(c == '=' && i >= text.size() - 2))
            return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // Stray bits: "QQ==" and "QR==" can both be read as the letter A, but A encodes to "QQ==", so
    // the second is refused.
    if (!decoded || decoded.decoded.toBase64() != text)
        return std::nullopt;
    return decoded.decoded;
}

// Checks an Ed25519 signature over the raw message. A key that is not 32 bytes, a context that
// cannot be made and a signature of the wrong length all end as false, like a plain mismatch.
bool verifies(const QByteArray& rawKey, const QByteArray& signature, const QByteArray& message) {
    if (rawKey.size() != 32)
        return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(rawKey.constData()), 32),
        EVP_PKEY_free);
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL takes the message in one
    // call, not in pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // Only 1 means a match. Failures can be 0 or negative, so a test for non-zero would accept
    // errors.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), reinterpret_cast<const unsigned char*>(message.constData()),
                            size_t(message.size())) == 1;
}

// The version goes into a file name: a "/" would lead out of the updates
// folder, NUL and control characters have no business there.
bool fileSafe(const QString& version) {
    if (version.isEmpty())
        return false;
    for (const QChar c : version) {
        const char16_t u = c.unicode();
        // Below 0x20 are NUL and the C0 controls, 0x7f to 0x9f are DEL and the C1 controls; 0xa0
        // itself passes.
        if (u == u'/' || u < 0x20 || (u >= 0x7f && u < 0xa0))
            return false;
    }
    return true;
}

// The proxies of the environment (http_proxy, https_proxy, no_proxy), per
// request; the hub's manager stays without any.
class EnvironmentProxies : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        return systemProxyForQuery(query);
    }
};

// The limit counts time in which no bytes move, not the whole transfer, so a large archive may
// take longer than it. Redirects may go from http to https but not back. Cache and cookies stay
// out of it, so an answer comes from the network and not from an earlier run.
QNetworkRequest updateRequest(const QUrl& url, std::chrono::milliseconds limit) {
    QNetworkRequest request(url);
    request.setTransferTimeout(int(limit.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("User-Agent", updates::userAgent());
    return request;
}

// The reply's status, or a transport failure when no HTTP answer came.
int statusOf(QNetworkReply* reply) {
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // The status alone is not enough: a connection lost in mid-body leaves its 200 behind. Errors
    // below ProxyConnectionRefusedError are the connection's own and count as failures even with a
    // status, while a 404 or 500 sets a higher error and is returned as a number.
    if (!code.isValid() || (error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError)) {
        // The transfer timeout ends a reply with this error, but so does abort(); callers that
        // abort must look at their own flags before they call here.
        if (error == QNetworkReply::OperationCanceledError)
            throw UpdateFailure(UpdateFailure::Kind::transport, QStringLiteral("The request timed out."));
        throw UpdateFailure(UpdateFailure::Kind::transport, reply->errorString());
    }
    return code.toInt();
}

UpdateError answered(int status) {
    return UpdateError::download(QStringLiteral("The server answered ") + QString::number(status) +
                                 QStringLiteral("."));
}

// Reads the file to its end in 1 MiB pieces, so that no archive has to fit
// in memory, hashing each and writing it to `copy` when there is one; the
// size read and the digest.
std::pair<qint64, QString> hashed(QFile& in, QFile* copy) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 size = 0;
    for (;;) {
        const QByteArray chunk = in.read(kChunk);
        // read() gives nothing both at the end and on a failure; only error() tells the two apart.
        if (chunk.isEmpty()) {
            if (in.error() != QFileDevice::NoError)
                throw UpdateFailure(UpdateFailure::Kind::system, in.errorString());
            break;
        }
        hash.addData(chunk);
        size += chunk.size();
        if (copy && copy->write(chunk) != chunk.size())
            throw UpdateFailure(UpdateFailure::Kind::system, copy->errorString());
    }
    // A full disk may show only when buffered bytes are written out, so the copy is flushed before
    // its digest is given out.
    if (copy && !copy->flush())
        throw UpdateFailure(UpdateFailure::Kind::system, copy->errorString());
    return {size, QString::fromLatin1(hash.result().toHex())};
}

}  // namespace

// ---- UpdateError

UpdateError UpdateError::download(QString carried) {
    return UpdateError(Kind::download, std::move(carried));
}
UpdateError UpdateError::notOurs(QString carried) {
    return UpdateError(Kind::notOurs, std::move(carried));
}
UpdateError UpdateError::unsignedList() {
    return UpdateError(Kind::unsignedList, {});
}
UpdateError UpdateError::malformed() {
    return UpdateError(Kind::malformed, {});
}
UpdateError UpdateError::mismatch() {
    return UpdateError(Kind::mismatch, {});
}
UpdateError UpdateError::cannotReplace() {
    return UpdateError(Kind::cannotReplace, {});
}
UpdateError UpdateError::noServer(QString setting) {
    return UpdateError(Kind::noServer, std::move(setting));
}

QString UpdateError::text() const {
    switch (kind_) {
    case Kind::download:
        return QStringLiteral("The update did not download. ") + carried_;
    case Kind::notOurs:
        return QStringLiteral("The downloaded app is not a genuine Ombrel build (") + carried_ +
               QStringLiteral("), so it was not installed.");
    case Kind::unsignedList:
        return QStringLiteral("The update list is not signed by Kelvra, so it was ignored.");
    case Kind::malformed:
        return QStringLiteral("The update list could not be read.");
    case Kind::mismatch:
        return QStringLiteral("The download does not match the published update, so it was not installed.");
    case Kind::cannotReplace:
        // Names the host of the built-in server, whatever KELVRA_DAVID_URL says.
        return QStringLiteral("Ombrel cannot replace itself here. Move the Ombrel folder to a place you can write "
                              "to, or download the new version from ") +
               host(QString::fromUtf16(updates::kDefaultServer)) + QStringLiteral(".");
    case Kind::noServer: {
        if (carried_.isEmpty())
            return QStringLiteral("KELVRA_DAVID_URL is empty, so no update server was asked.");
        // The setting is the user's own text: a long one is cut, so the
        // reason still fits under the check's status.
        constexpr qsizetype kShown = 80;
        QString shown = carried_;
        if (shown.size() > kShown) {
            // Characters outside the basic plane take two units. If the 80th unit opens such a
            // pair, the cut moves to 79 so that no half is left before the ellipsis.
            const qsizetype cut = shown.at(kShown - 1).isHighSurrogate() ? kShown - 1 : kShown;
            shown = shown.left(cut) + QChar(0x2026);
        }
        return QStringLiteral("KELVRA_DAVID_URL is \"") + shown +
               QStringLiteral("\", which is not an http or https server address, so no update server was asked.");
    }
    }
    return {};
}

// ---- the install tree

namespace updates {

// A variable that is set but empty does not fall back to the built-in server: the empty text is no
// valid address and gives null, which check() reports through noServer(). One trailing slash is
// dropped.
std::optional<QUrl> server() {
    QString text = qEnvironmentVariableIsSet("KELVRA_DAVID_URL") ? qEnvironmentVariable("KELVRA_DAVID_URL")
                                                                 : QString::fromUtf16(kDefaultServer);
    if (text.endsWith(u'/'))
        text.chop(1);
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

// Null without a readable marker or without a non-empty version text in it; check() then finds no
// update, and userAgent() says 0.
std::optional<QString> currentVersion() {
    const QJsonValue version = readMarker(Hub::installRootFolder()).value(u"version");
    if (!version.isString() || version.toString().isEmpty())
        return std::nullopt;
    return version.toString();
}

// Entries that are not text are skipped. With no keys left, offer() refuses any well-formed
// envelope as unsigned.
QStringList verificationKeys() {
    QStringList keys;
    for (const QJsonValue& key : readMarker(Hub::installRootFolder()).value(u"update_keys").toArray())
        if (key.isString())
            keys.append(key.toString());
    return keys;
}

// True when everything found under root is named in the tree's own list. Listed names that are
// missing on disk do not matter. The walk meets the list file too, so the list must name itself.
bool holdsOnlyItsEntries(const QString& root) {
    const QString listPath = root + u'/' + QString::fromUtf16(kEntriesFile);
    QFile list(listPath);
    if (QFileInfo(listPath).isSymLink() || !list.open(QIODevice::ReadOnly))
        return false;
    // Asking for one byte more than allowed tells a list of exactly 1 MiB from a longer one.
    const QByteArray text = list.read(kMaxEntriesBytes + 1);
    if (text.size() > kMaxEntriesBytes)
        return false;
    QSet<QString> listed;
    for (const QByteArray& line : text.split('\n'))
        if (!line.isEmpty())
            listed.insert(QString::fromUtf8(line));

    // What cannot be read could hold anything.
    if (access(QFile::encodeName(root).constData(), R_OK | X_OK) != 0)
        return false;
    // Hidden and System bring in dot files, sockets and broken links, which the walk would
    // otherwise pass over.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo entry = it.fileInfo();
        // With root "/opt/Ombrel", the file "/opt/Ombrel/bin/ombrel" becomes "bin/ombrel" and the
        // folder "/opt/Ombrel/bin" becomes "bin/". This needs a root without a trailing slash, as
        // replaceable() gives it.
        QString relative = path.mid(root.size() + 1);
        // The list has one name to a line, so a name with a line break cannot stand in it.
        if (relative.contains(u'\n'))
            return false;
        // A link is an entry of its own: the walk never follows one.
        if (entry.isDir() && !entry.isSymLink()) {
            // QDirIterator reports no error for a folder it cannot open; it would look empty and
            // its contents would go unnoticed.
            if (access(QFile::encodeName(path).constData(), R_OK | X_OK) != 0)
                return false;
            relative += u'/';
        }
        if (!listed.contains(relative))
            return false;
    }
    return true;
}

// Gives the install's real path, or null when replacing it is ruled out. Besides the tests on the
// tree itself, its parent must be writable, since stage() makes its folder there.
std::optional<QString> replaceable() {
    // Links are resolved first, so the later steps work on the real folder and not on a link to
    // it. A folder that does not exist gives an empty path.
    const QString root = QFileInfo(Hub::installRootFolder()).canonicalFilePath();
    if (root.isEmpty() || root == u"/")
        return std::nullopt;
    if (readMarker(root).value(u"app_id").toString() != QString::fromUtf16(kAppId))
        return std::nullopt;
    // The swap removes the whole folder: another program's files in it
    // (a prefix such as ~/.local or /usr/local) would go with it.
    if (!holdsOnlyItsEntries(root))
        return std::nullopt;
    struct statvfs volume {};
    // A failing statvfs() does not rule the install out; the access test on the parent still
    // follows.
    if (statvfs(QFile::encodeName(root).constData(), &volume) == 0 && (volume.f_flag & ST_RDONLY))
        return std::nullopt;
    const QString parent = QFileInfo(root).absolutePath();
    if (access(QFile::encodeName(parent).constData(), W_OK | X_OK) != 0)
        return std::nullopt;
    return root;
}

QByteArray userAgent() {
    return "Ombrel/" + currentVersion().value_or(QStringLiteral("0")).toUtf8() + " (Linux)";
}

// Ends in one of three ways: an offer, null when a signed list has no entry for this platform, or
// an UpdateError for a malformed or unsigned list. It does not compare versions; check() does
// that.
std::optional<UpdateOffer> offer(const QByteArray& from, const QStringList& keys, const QUrl& base) {
    using nlohmann::json;
    // The false turns a parse error into a discarded value, which is no object, so bad JSON ends
    // as malformed and not as an exception of the json library.
    const json envelope = json::parse(from.constData(), from.constData() + from.size(), nullptr, false);
    if (!envelope.is_object())
        throw UpdateError::malformed();
    const auto payloadText = envelope.find("payload");
    const auto signatureText = envelope.find("signature");
    if (payloadText == envelope.end() || signatureText == envelope.end() || !payloadText->is_string() ||
        !signatureText->is_string())
        throw UpdateError::malformed();
    const std::optional<QByteArray> payload = strictBase64(QByteArray::fromStdString(payloadText->get<std::string>()));
    const std::optional<QByteArray> signature =
        strictBase64(QByteArray::fromStdString(signatureText->get<std::string>()));
    if (!payload || !signature)
        throw UpdateError::malformed();

    // One matching key is enough, and a key that is bad base64 or not 32 bytes long is passed over
    // without spoiling the others. The signature covers the decoded payload, and the payload is
    // not parsed until this has passed.
    bool signedByOne = false;
    for (const QString& key : keys) {
        const std::optional<QByteArray> raw = strictBase64(key.toLatin1());
        if (raw && verifies(*raw, *signature, *payload)) {
            signedByOne = true;
            break;
        }
    }
    if (!signedByOne)
        throw UpdateError::unsignedList();

    const json body = json::parse(payload->constData(), payload->constData() + payload->size(), nullptr, false);
    if (!body.is_object())
        throw UpdateError::malformed();
    const auto version = body.find("version");
    const auto notes = body.find("notes");
    const auto platforms = body.find("platforms");
    // The notes may be missing, but when present they must be text.
    if (version == body.end() || !version->is_string() || platforms == body.end() || !platforms->is_object() ||
        (notes != body.end() && !notes->is_string()))
        throw UpdateError::malformed();
    const QString versionText = QString::fromStdString(version->get<std::string>());
    if (!fileSafe(versionText))
        throw UpdateError::malformed();
    const auto item = platforms->find(QString::fromUtf16(kPlatform).toStdString());
    // A release may leave this platform out; that means no update, not a broken list.
    if (item == platforms->end())
        return std::nullopt;
    if (!item->is_object())
        throw UpdateError::malformed();
    const auto url = item->find("url");
    const auto sha = item->find("sha256");
    const auto size = item->find("size");
    // is_number_integer() takes signed and unsigned values but no fractions, so a size written as
    // 10.0 is refused.
    if (url == item->end() || sha == item->end() || size == item->end() || !url->is_string() || !sha->is_string() ||
        !size->is_number_integer())
        throw UpdateError::malformed();
    const QString path = QString::fromStdString(url->get<std::string>());
    // The list gives a path, not an address, so the download stays with the base's scheme and
    // host. A text starting with "//" would name another host when resolved.
    if (!path.startsWith(u'/') || path.startsWith(QStringLiteral("//")))
        throw UpdateError::malformed();
    const QUrl relative(path, QUrl::StrictMode);
    if (!relative.isValid())
        throw UpdateError::malformed();
    const QUrl absolute = base.resolved(relative);
    const QString digest = QString::fromStdString(sha->get<std::string>());
    // SHA-256 has 32 bytes, hence 64 hex digits. Only the length is tested here; the digest is
    // stored in lower case because hashed() writes lower case and the later comparisons are exact.
    if (digest.size() != 64)
        throw UpdateError::malformed();
    // An unsigned value above the signed range is no size this app takes.
    if (size->is_number_unsigned() && size->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))
        throw UpdateError::malformed();
    const qint64 bytes = size->get<qint64>();
    if (bytes <= 0)
        throw UpdateError::malformed();
    return UpdateOffer{versionText, notes == body.end() ? QString() : QString::fromStdString(notes->get<std::string>()),
                       absolute.toString(QUrl::FullyEncoded), digest.toLower(), bytes};
}

QString updatesFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + u'/' +
           QString::fromUtf16(kAppId) + QStringLiteral("/Updates");
}

// Version 1.5.0 gives "Ombrel-1.5.0.tar.gz", so a repeated download of one version uses the same
// file. The name relies on offer() having refused versions with a slash.
QString archivePath(const UpdateOffer& offer) {
    return updatesFolder() + QStringLiteral("/Ombrel-") + offer.version + QStringLiteral(".tar.gz");
}

QString sha256(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        throw UpdateFailure(UpdateFailure::Kind::system, in.errorString());
    return hashed(in, nullptr).second;
}

// Returns nothing and throws notOurs unless the tree carries this app's id, exactly the offered
// version and a program that can be run. With 1.5.0 offered, a tree marked 1.4.0 is refused as
// "version 1.4.0".
void verify(const QString& tree, const QString& version) {
    QFile file(markerPath(tree));
    if (!file.open(QIODevice::ReadOnly))
        throw UpdateError::notOurs(QStringLiteral("another app"));
    const QJsonDocument marker = QJsonDocument::fromJson(file.read(64 * 1024));
    if (!marker.isObject() || marker.object().value(u"app_id") != QJsonValue(QString::fromUtf16(kAppId)))
        throw UpdateError::notOurs(QStringLiteral("another app"));
    const QJsonValue found = marker.object().value(u"version");
    // Whole JSON values are compared, so a version stored as the number 2 does not match the text
    // "2" and is reported as unknown.
    if (found != QJsonValue(version))
        throw UpdateError::notOurs(QStringLiteral("version ") +
                                   (found.isString() ? found.toString() : QStringLiteral("unknown")));
    const QFileInfo program(tree + QStringLiteral("/bin/ombrel"));
    if (!program.isFile() || !program.isExecutable())
        throw UpdateError::notOurs(QStringLiteral("no bin/ombrel"));
}

// Blocks until the archive is copied, checked and unpacked. On success the caller gets the staged
// tree, and the temporary folder around it stays; relaunch() works out that folder from the path
// and passes it to the script.
QString stage(const QString& archive, const UpdateOffer& offer, const QString& beside) {
    const QFileInfo install(beside);
    const QString name = install.fileName();
    // An install at /opt/Ombrel gets a folder such as /opt/.ombrel-update-a1B2c3. mkdtemp() writes
    // the chosen letters into this array, so it must be changeable and is read back afterwards.
    QByteArray pattern = QFile::encodeName(install.absolutePath() + QStringLiteral("/.ombrel-update-XXXXXX"));
    // mkdtemp makes it 0700: nobody else can place anything in it.
    if (!mkdtemp(pattern.data()))
        throw UpdateFailure(UpdateFailure::Kind::system, QString::fromLocal8Bit(strerror(errno)));
    const QString folder = QFile::decodeName(pattern);
    // From here on any failure removes the whole temporary folder, with copy and unpacked files,
    // before the exception goes on.
    try {
        // The archive is read again from a copy nobody else can change
        // between this check and tar.
        const QString copy = folder + QStringLiteral("/update.tar.gz");
        QFile in(archive);
        QFile out(copy);
        // NewOnly makes the open fail if the name exists, so no earlier file or link is written
        // through.
        if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw UpdateFailure(UpdateFailure::Kind::system, QStringLiteral("The download cannot be copied."));
        const auto [size, digest] = hashed(in, &out);
        in.close();
        out.close();
        // Both expected values come from the signed list, and the digest was taken from the same
        // bytes that went into the copy, so a match speaks for what tar will read.
        if (size != offer.size || digest != offer.sha256)
            throw UpdateError::mismatch();

        const QString unpacked = folder + QStringLiteral("/unpacked");
        if (!QDir().mkdir(unpacked))
            throw UpdateFailure(UpdateFailure::Kind::system, QStringLiteral("The staging folder cannot be written."));
        // GNU tar refuses names with "..", keeps absolute names inside the
        // folder and never writes through a link the archive made.
        QProcess tar;
        // tar's complaints come in with its output, so the error text below can quote them.
        tar.setProcessChannelMode(QProcess::MergedChannels);
        tar.setStandardInputFile(QProcess::nullDevice());
        // With --no-same-owner the files belong to the user who runs this, even to root, and not
        // to the owner recorded in the archive.
        tar.start(QStringLiteral("tar"), {QStringLiteral("-x"), QStringLiteral("-z"), QStringLiteral("-f"), copy,
                                          QStringLiteral("-C"), unpacked, QStringLiteral("--no-same-owner")});
        // The -1 waits without a limit and holds the calling thread, so this must not run on the
        // interface's thread; Updater::stage() puts it on a worker. False means tar could not be
        // started at all.
        if (!tar.waitForStarted(-1))
            throw UpdateError::download(tar.errorString());
        tar.waitForFinished(-1);
        const QString output = QString::fromUtf8(tar.readAll()).trimmed();
        if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0)
            throw UpdateError::download(output.isEmpty() ? QStringLiteral("tar failed.") : output);

        // A link named Ombrel would pass isDir() when it leads to a folder, so links are refused
        // separately.
        const QFileInfo top(unpacked + QStringLiteral("/Ombrel"));
        if (!top.isDir() || top.isSymLink())
            throw UpdateError::download(QStringLiteral("The archive holds no Ombrel folder."));
        // The tree takes the install folder's own name: for an install at /opt/tools the archive's
        // Ombrel folder becomes "tools" here.
        const QString staged = folder + u'/' + name;
        if (!QDir().rename(top.filePath(), staged))
            throw UpdateFailure(UpdateFailure::Kind::system, QStringLiteral("The staging folder cannot be written."));
        QFile::remove(copy);
        // A refusal at this point still goes through the catch below, so a tree with the wrong id
        // or version is not left behind.
        verify(staged, offer.version);
        return staged;
    } catch (...) {
        QDir(folder).removeRecursively();
        throw;
    }
}

// Here "into" is the staged tree and "replacing" the installed one. The script is taken from the
// installed tree, and its arguments are, in order, the process id, the installed tree, the staged
// tree and the temporary folder around it.
void relaunch(const QString& into, const QString& replacing, qint64 pid) {
    const QString script = replacing + QStringLiteral("/libexec/ombrel-update");
    const QString stageFolder = QFileInfo(into).absolutePath();
    // setsid gives the script a session of its own, so it is not tied to the terminal or session
    // of the app it outlives.
    QString setsid = QStandardPaths::findExecutable(QStringLiteral("setsid"));
    if (setsid.isEmpty())
        setsid = QStringLiteral("/usr/bin/setsid");
    QProcess process;
    process.setProgram(setsid);
    // Paths go in as arguments, never into the script's text.
    process.setArguments({QStringLiteral("/bin/sh"), script, QString::number(pid), replacing, into, stageFolder});
    // Nothing of the install tree is held as its working folder.
    process.setWorkingDirectory(QStringLiteral("/"));
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    // The script is looked for first because startDetached() only tells whether setsid started; a
    // missing script would fail later, unseen, with all output going nowhere.
    if (!QFileInfo(script).isFile() || !process.startDetached())
        throw UpdateFailure(UpdateFailure::Kind::system, QStringLiteral("The update could not be started."));
}

}  // namespace updates

// ---- Updater

Updater::Updater(QObject* parent) : QObject(parent), manager_(new QNetworkAccessManager(this)) {
    // The manager takes ownership of the factory.
    manager_->setProxyFactory(new EnvironmentProxies);
    manager_->setCookieJar(nullptr);
}

Updater::~Updater() {
    // Runs before the members are destroyed, so the waits are stopped while the rest of the
    // Updater still exists.
    waits_.stop();
}

// Null means there is nothing to install: no installed version is known, the server has no list,
// the list leaves this platform out, or its version is not newer. Anything else that goes wrong
// throws.
QCoro::Task<std::optional<UpdateOffer>> Updater::check() {
    const std::optional<QString> current = updates::currentVersion();
    if (!current)
        co_return std::nullopt;
    const std::optional<QUrl> base = updates::server();
    // No server asked is no answer: the check failed, and says why.
    if (!base)
        throw UpdateError::noServer(qEnvironmentVariable("KELVRA_DAVID_URL"));
    QUrl url = *base;
    // An address with the path /x asks for /x/downloads/update.json, one without a path for
    // /downloads/update.json.
    QString path = url.path();
    if (!path.endsWith(u'/'))
        path += u'/';
    url.setPath(path + QStringLiteral("downloads/update.json"));

    QNetworkRequest request = updateRequest(url, std::chrono::seconds(20));
    QNetworkReply* reply = manager_->get(request);
    // deleteLater() and not delete, since the coroutine may be resumed from inside one of the
    // reply's own signals.
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply,
                                                                        [](QNetworkReply* r) { r->deleteLater(); });
    QByteArray body;
    bool tooLong = false;
    {
        // The handler holds references to locals of this coroutine. It is tied to this object, so
        // leaving the block, even by an exception, disconnects it before those locals go.
        const std::unique_ptr<QObject> hooks = std::make_unique<QObject>();
        reply->setReadBufferSize(kChunk);
        QObject::connect(reply, &QNetworkReply::readyRead, hooks.get(), [reply, &body, &tooLong] {
            if (tooLong)
                return void(reply->readAll());
            body += reply->readAll();
            if (body.size() > updates::kMaxListBytes) {
                tooLong = true;
                body.clear();
                // Queued, so that the reply is not aborted from inside its own readyRead.
                QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
            }
        });
        // A reply that has already finished will not signal again, and waiting for it would not
        // end.
        if (!reply->isFinished())
            co_await waits_.signal(reply, &QNetworkReply::finished, std::nullopt, [reply] { reply->abort(); });
        // Bytes that came after the last readyRead are still in the reply. They can push the body
        // over the limit, hence the second size test below.
        if (!tooLong)
            body += reply->readAll();
    }
    if (tooLong || body.size() > updates::kMaxListBytes)
        throw UpdateError::malformed();
    const int status = statusOf(reply);
    // A server without a list counts as no update; other statuses than 200 are errors.
    if (status == 404)
        co_return std::nullopt;
    if (status != 200)
        throw answered(status);
    // Keys set in keys_ take the place of those in the install's marker; they are not added to
    // them.
    const std::optional<UpdateOffer> offered =
        updates::offer(body, keys_ ? *keys_ : updates::verificationKeys(), *base);
    if (!offered || !isOlder(*current, offered->version))
        co_return std::nullopt;
    co_return offered;
}

// Streams the archive into a temporary file and gives it its final name before hashing. A file
// whose size or digest does not match is removed again, so a returned path has matched both.
QCoro::Task<QString> Updater::download(UpdateOffer offer) {
    const QString folder = updates::updatesFolder();
    if (!QDir().mkpath(folder))
        throw UpdateFailure(UpdateFailure::Kind::system, QStringLiteral("The updates folder cannot be made."));
    // Made in the destination's folder, so the rename does not cross volumes. Until
    // setAutoRemove(false) below, leaving this method deletes the file.
    auto part = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/Ombrel-XXXXXX.part"));
    if (!part->open())
        throw UpdateFailure(UpdateFailure::Kind::system, part->errorString());

    QNetworkReply* reply = manager_->get(updateRequest(QUrl(offer.url), std::chrono::seconds(60)));
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply,
                                                                        [](QNetworkReply* r) { r->deleteLater(); });
    qint64 received = 0;
    bool tooLong = false;
    bool unwritten = false;
    {
        const std::unique_ptr<QObject> hooks = std::make_unique<QObject>();
        // The archive streams to disk: at most this much waits in memory.
        reply->setReadBufferSize(kChunk);
        const auto drain = [reply, &part, &received, &tooLong, &unwritten, size = offer.size] {
            // An aborted reply is closed, and the last call below may meet one.
            if (!reply->isOpen())
                return;
            const QByteArray chunk = reply->readAll();
            if (tooLong || unwritten)
                return;
            // The body of an error answer is read and dropped, so it neither lands in the archive
            // nor counts toward its size.
            if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
                return;
            received += chunk.size();
            // Counted before writing, so the file never grows past the offered size: with 1000
            // bytes offered and 900 received, a chunk of 200 makes 1100 and is not written.
            if (received > size)
                tooLong = true;
            else if (part->write(chunk) != chunk.size())
                unwritten = true;
            if (tooLong || unwritten)
                QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
        };
        QObject::connect(reply, &QNetworkReply::readyRead, hooks.get(), drain);
        if (!reply->isFinished())
            co_await waits_.signal(reply, &QNetworkReply::finished, std::nullopt, [reply] { reply->abort(); });
        // Takes what arrived after the last readyRead.
        drain();
    }
    // Both flags come before statusOf(), which would report the abort they caused as a timeout.
    if (tooLong)
        throw UpdateError::mismatch();
    if (unwritten)
        throw UpdateFailure(UpdateFailure::Kind::system, part->errorString());
    const int status = statusOf(reply);
    if (status != 200)
        throw answered(status);
    if (!part->flush())
        throw UpdateFailure(UpdateFailure::Kind::system, part->errorString());

    const QString destination = updates::archivePath(offer);
    // QFile's rename does not overwrite, so an earlier download of this version has to go first.
    QFile::remove(destination);
    if (!part->rename(destination))
        throw UpdateFailure(UpdateFailure::Kind::system, part->errorString());
    // Without this the temporary file's destructor would delete the archive under its new name.
    part->setAutoRemove(false);
    part.reset();
    // Too many bytes were caught while streaming; this catches too few, such as 900 of 1000,
    // without hashing them.
    if (QFileInfo(destination).size() != offer.size) {
        QFile::remove(destination);
        throw UpdateError::mismatch();
    }
    // Reads the file on a worker thread with its own copy of the path, so it does not depend on
    // this coroutine's locals. A failure comes back as its text behind a "!", which cannot start a
    // hex digest.
    QFuture<QString> job = QtConcurrent::run([destination] {
        try {
            return updates::sha256(destination);
        } catch (const UpdateFailure& failure) {
            return QStringLiteral("!") + failure.text();
        }
    });
    // result() would block this thread until the job is done, so the job is awaited first.
    co_await waits_.finished(job);
    const QString digest = job.result();
    if (digest.startsWith(u'!'))
        throw UpdateFailure(UpdateFailure::Kind::system, digest.mid(1));
    if (digest != offer.sha256) {
        QFile::remove(destination);
        throw UpdateError::mismatch();
    }
    co_return destination;
}

QCoro::Task<QString> Updater::stage(QString archive, UpdateOffer offer, QString beside) {
    using Result = std::variant<QString, UpdateError, UpdateFailure>;
    // Both kinds of failure cross from the worker as values and are thrown again below with their
    // own types, which lets the caller still tell a refusal from a system fault. The arguments are
    // copied into the job.
    QFuture<Result> job = QtConcurrent::run([archive, offer, beside]() -> Result {
        try {
            return updates::stage(archive, offer, beside);
        } catch (const UpdateError& error) {
            return error;
        } catch (const UpdateFailure& failure) {
            return failure;
        }
    });
    co_await waits_.finished(job);
    Result result = job.result();
    if (const auto* error = std::get_if<UpdateError>(&result))
        throw *error;
    if (const auto* failure = std::get_if<UpdateFailure>(&result))
        throw *failure;
    co_return std::get<QString>(std::move(result));
}

}  // namespace ombrel

#include "moc_updater.cpp"
