/*
 * Finds, starts and, when it is older, replaces the local hub process, and carries the app's HTTP
 * requests to it over loopback. connect() reads the published address, checks it with a status
 * request, compares versions and settles address_, which exchange() then uses for its port and
 * token. Calls made before an address is known fail as not running; a 401 on a call that uses
 * address_ sends it through connect() once more. The calls are coroutines whose waits go through
 * waits_, so stop() ends them together. Helpers at the top order versions, locate the home folder
 * and pick the text out of an error reply.
 */
#include "hub_client.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <climits>
#include <cstdlib>
#include <limits>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace ombrel {

using namespace std::chrono_literals;

// The port and the token must be present, or the decode fails and published() reports no hub. The
// pid may be missing: such a hub can still be used, but replace() will not end it.
HubAddress HubAddress::decode(const json::Object& o) {
    return {o.required<qint64>("port"), o.required<QString>("token"), o.optional<qint64>("pid")};
}

// The text may be empty when the reply carried no message; description() then falls back to the
// status, for example "Error 503". The other kinds carry status 0, since no HTTP status belongs to
// them.
HubError HubError::http(int status, QString text) {
    return HubError(Kind::http, status, std::move(text));
}
HubError HubError::notRunning() {
    return HubError(Kind::notRunning, 0, QString());
}
HubError HubError::transport(QString text) {
    return HubError(Kind::transport, 0, std::move(text));
}
HubError HubError::decoding(QString text) {
    return HubError(Kind::decoding, 0, std::move(text));
}
HubError HubError::launch(QString text) {
    return HubError(Kind::launch, 0, std::move(text));
}

QString HubError::description() const {
    switch (kind_) {
    case Kind::notRunning: return QStringLiteral("The Kelvra David hub is not running.");
    case Kind::http:
        return text_.isEmpty() ? QStringLiteral("Error ") + QString::number(status_) : text_;
    default: return text_;
    }
}

namespace {

// A piece of a version: a base-10 number with an optional sign, else 0.
qint64 versionPiece(const QString& piece) {
    bool ok = false;
    const qint64 n = piece.toLongLong(&ok, 10);
    // An empty piece also fails to parse and leaves here, so front() and back() below have a
    // character to read.
    if (!ok)
        return 0;
    // toLongLong takes surrounding blanks; a piece with them is no number.
    if (piece.front().isSpace() || piece.back().isSpace())
        return 0;
    return n;
}

// Empty parts are dropped, not counted as 0: "1..2" gives 1 and 2, the same as "1.2". A piece such
// as "3b" gives 0, so "1.3b" compares equal to "1.0".
QList<qint64> versionPieces(const QString& text) {
    QList<qint64> pieces;
    for (const QString& piece : text.split(u'.', Qt::SkipEmptyParts))
        pieces.append(versionPiece(piece));
    return pieces;
}

// The home folder as the hub finds it: $HOME when set and not empty, else
// the user's entry in the password database.
QString homeFolder() {
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty())
        return QFile::decodeName(home);
    struct passwd entry;
    struct passwd* found = nullptr;
    // getpwuid_r puts the entry's strings in this buffer, so pw_dir is valid only while the buffer
    // lives; decodeName turns it into a string of its own before the return. An entry too large
    // for the buffer makes the call fail, and the result is empty.
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return QFile::decodeName(found->pw_dir);
    return {};
}

// One value for the whole process, shared by the static functions of Hub. Unset means the default
// folder, and only while it is unset can fromBuildTree() be true.
std::optional<QString>& installRoot() {
    static std::optional<QString> root;
    return root;
}

// The first text among the error reply's message keys; empty when none.
QString errorText(const QByteArray& body) {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject())
        return {};
    const QJsonObject o = doc.object();
    // The first key that holds a string wins, even an empty one: the keys after it are not tried,
    // and description() then shows the status.
    if (o.value(u"message").isString())
        return o.value(u"message").toString();
    if (o.value(u"error").isObject() && o.value(u"error").toObject().value(u"message").isString())
        return o.value(u"error").toObject().value(u"message").toString();
    if (o.value(u"detail").isString())
        return o.value(u"detail").toString();
    // Last, because "error" may be either an object with its own message, handled above, or a
    // plain string.
    if (o.value(u"error").isString())
        return o.value(u"error").toString();
    return {};
}

}  // namespace

bool isOlder(const QString& version, const QString& than) {
    const QList<qint64> a = versionPieces(version);
    const QList<qint64> b = versionPieces(than);
    // Runs over the longer list and fills the shorter with zeros, so "1.2" and "1.2.0" are equal
    // and neither is older. Pieces compare as numbers: for "1.9" and "1.10" the second pieces are
    // 9 and 10, so "1.9" is older, where comparing text would say the opposite.
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y)
            return x < y;
    }
    return false;
}

Hub::Hub() : manager_(new QNetworkAccessManager(this)) {
    // Loopback only: no proxy, no redirects followed (a 302 is an error of
    // the hub's), nothing cached and no cookies kept.
    manager_->setProxy(QNetworkProxy::NoProxy);
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager_->setCookieJar(nullptr);
    manager_->setCache(nullptr);
}

Hub::~Hub() {
    // Suspended coroutines still use this object's members, so they are ended before those members
    // are destroyed.
    stop();
}

void Hub::stop() {
    waits_.stop();
}

QString Hub::folder() {
    if (qEnvironmentVariableIsSet("KELVRA_DAVID_LISTENER_HOME")) {
        const QString set = qEnvironmentVariable("KELVRA_DAVID_LISTENER_HOME");
        // The hub expands "~" and "~/..." (and nothing else that starts with
        // "~"); reading the literal folder would look where no hub writes.
        if (set == u"~" || set.startsWith(u"~/")) {
            const QString home = homeFolder();
            // With home "/home/u", "~/x" becomes "/home/u//x" and cleanPath makes it "/home/u/x";
            // "~" alone gives "/home/u". Without a home folder the text is taken literally, like
            // any other path below.
            if (!home.isEmpty())
                return QDir::cleanPath(home + u'/' + set.mid(1));
        }
        // A relative path is resolved against the current working directory; an absolute one stays
        // as it is.
        return QDir::current().absoluteFilePath(set);
    }
    return homeFolder() + QStringLiteral("/.kelvra/crew-post");
}

// A missing, unreadable or undecodable file all count as no hub, so the polling in connect()
// simply tries again. An address from here says only what the file holds; whether a hub listens
// there is for answers() to find out.
std::optional<HubAddress> Hub::published() {
    QFile file(folder() + QStringLiteral("/hub.json"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    Decoded<HubAddress> d = decode<HubAddress>(file.readAll());
    if (!d)
        return std::nullopt;
    return std::move(d).value();
}

void Hub::setInstallRoot(std::optional<QString> root) {
    installRoot() = std::move(root);
}

QString Hub::installRootFolder() {
    return installRoot().value_or(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

// The places are tried in a fixed order, installed ones first, so the built program is used only
// when neither of them matches. cleanPath takes out the ".." of the default root:
// "/opt/a/bin/../libexec/kelvra-teams" becomes "/opt/a/libexec/kelvra-teams".
std::optional<QString> Hub::program() {
    const QString root = installRootFolder();
    const QFileInfo auxiliary(root + QStringLiteral("/libexec/kelvra-teams"));
    if (auxiliary.exists())
        return QDir::cleanPath(auxiliary.absoluteFilePath());
    const QFileInfo resource(root + QStringLiteral("/share/ombrel/kelvra-teams"));
    if (resource.isFile() && resource.isExecutable())
        return QDir::cleanPath(resource.absoluteFilePath());
    const QFileInfo built(QStringLiteral(OMBREL_BUILD_PROGRAM));
    if (fromBuildTree() && built.isFile() && built.isExecutable())
        return built.absoluteFilePath();
    return std::nullopt;
}

bool Hub::fromBuildTree() {
    if (installRoot())
        return false;
    // An installed app never looks into a build folder left on the machine.
    const QString build = QFileInfo(QStringLiteral(OMBREL_BUILD_DIR)).canonicalFilePath();
    // Both paths are canonical, so symbolic links do not hide a match, and a build folder that
    // does not exist gives an empty path. The added "/" keeps "/src/build2" from counting as
    // inside "/src/build".
    const QString app = QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath();
    return !build.isEmpty() && (app == build || app.startsWith(build + u'/'));
}

bool Hub::isHubProcess(qint64 pid) {
    // A pid outside 32 bits names no process. replace() also relies on this check before it
    // narrows the pid to pid_t, where a larger number could turn into another process's pid.
    if (pid < std::numeric_limits<qint32>::min() || pid > std::numeric_limits<qint32>::max())
        return false;
    char target[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    const ssize_t n = ::readlink(link.constData(), target, sizeof target);
    if (n < 1)
        return false;
    // readlink writes no terminating zero, so the path is built from the returned length.
    const QByteArray path(target, qsizetype(n));
    return path.mid(path.lastIndexOf('/') + 1).startsWith("kelvra-teams");
}

QCoro::Task<std::optional<QString>> Hub::bundledVersion() {
    // Callers that arrive while the child runs wait for its result instead of starting a second
    // one. The state is checked again after each wake-up.
    while (versionAsked_ == Asked::running)
        co_await waits_.signal(this, &Hub::versionFound);
    if (versionAsked_ == Asked::known)
        co_return version_;
    // Set before the first suspension below, so that a call made meanwhile sees it and waits.
    versionAsked_ = Asked::running;
    std::optional<QString> found;
    if (const auto path = program()) {
        QProcess run;
        run.setProgram(*path);
        run.setArguments({QStringLiteral("version")});
        run.setStandardErrorFile(QProcess::nullDevice());
        run.setInputChannelMode(QProcess::ForwardedInputChannel);
        run.start();
        // A version command that never ends would hold every connect: it
        // gets a limit, then it is killed and reaped, and there is no version.
        const bool ended = co_await Waits::Wait(
            waits_, versionLimit_,
            [&run](QObject* context, const Waits::Wait::End& end) {
                QObject::connect(&run, &QProcess::finished, context, [end] { end(true); });
                QObject::connect(&run, &QProcess::errorOccurred, context, [end](QProcess::ProcessError e) {
                    // A program that cannot start never emits finished, so this error has to end
                    // the wait. Other errors are left to finished or to the limit.
                    if (e == QProcess::FailedToStart)
                        end(true);
                });
            },
            [&run] { run.kill(); });
        if (ended && run.error() != QProcess::FailedToStart) {
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // The decoder converts only when its result is assigned to the string, so hasError()
            // means something only after this line.
            QString out = utf8.decode(run.readAllStandardOutput());
            if (utf8.hasError())
                out.clear();
            // The last word of the output is the version: "kelvra-teams 1.10.0" and a newline give
            // "1.10.0" once trimmed. Output that is not valid UTF-8 was emptied above and gives no
            // version.
            const QStringList pieces = out.split(u' ', Qt::SkipEmptyParts);
            if (!pieces.isEmpty())
                found = pieces.last().trimmed();
        } else if (run.state() != QProcess::NotRunning) {
            run.kill();
            co_await waits_.signal(&run, &QProcess::finished, 5s);
        }
    }
    version_ = found;
    // Known even when nothing was found, so a failure is remembered and not tried again. Both
    // fields are set before the signal, because the callers it wakes read them.
    versionAsked_ = Asked::known;
    Q_EMIT versionFound();
    co_return found;
}

// Each check that fails returns false, and connect() then keeps the running hub. Only a hub older
// than the carried program, whose pid still belongs to a kelvra-teams executable, gets the signal.
QCoro::Task<bool> Hub::replace(std::optional<QString> running, std::optional<qint64> pid) {
    const std::optional<QString> bundled = co_await bundledVersion();
    // kill() takes 0 and negative numbers as process groups, so only a positive pid may go on.
    if (!bundled || !pid || *pid < 1)
        co_return false;
    // A hub that reports no version counts as "0". With "1.9.2" running and "1.10.0" carried, 9 is
    // less than 10 and the hub is replaced; an equal or newer one stays.
    if (!isOlder(running.value_or(QStringLiteral("0")), *bundled))
        co_return false;
    if (!isHubProcess(*pid))
        co_return false;
    const pid_t process = pid_t(*pid);
    if (::kill(process, SIGTERM) != 0)
        co_return false;
    // Signal 0 only tests whether the process exists. The wait is at most 30 times 100 ms, about 3
    // seconds; once the process is gone the remaining probes pass without sleeping. The result is
    // true even if it has not ended by then.
    for (int probe = 0; probe < 30; ++probe)
        if (::kill(process, 0) == 0)
            co_await waits_.sleep(100ms);
    co_return true;
}

QCoro::Task<bool> Hub::answers(HubAddress address, std::optional<QString>* version) {
    Exchanged r;
    try {
        // Passing the address explicitly keeps a 401 from leading exchange() back into connect(),
        // which is itself waiting for this answer.
        r = co_await exchange("GET", QStringLiteral("/status"), std::nullopt, std::nullopt, address, 15s);
    } catch (const HubError&) {
        co_return false;
    }
    if (version) {
        const QJsonDocument doc = QJsonDocument::fromJson(r.body);
        const QJsonValue v = doc.object().value(u"version");
        if (doc.isObject() && v.isString())
            *version = v.toString();
    }
    co_return true;
}

QCoro::Task<> Hub::connect() {
    if (const std::optional<HubAddress> found = published()) {
        std::optional<QString> running;
        if (co_await answers(*found, &running)) {
            // False means the hub that answered is to be kept. After true, control falls through
            // to starting the carried program, as it does when no hub answered.
            if (!co_await replace(running, found->pid)) {
                address_ = *found;
                co_return;
            }
        }
    }
    const std::optional<QString> path = program();
    if (!path)
        throw HubError::notRunning();
    QProcess hub;
    hub.setProgram(*path);
    hub.setArguments({QStringLiteral("hub")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The hub outlives the app, so it must not inherit this variable from the app's environment.
    environment.remove(QStringLiteral("KELVRA_DAVID_SESSION"));
    hub.setProcessEnvironment(environment);
    hub.setStandardInputFile(QProcess::nullDevice());
    hub.setStandardOutputFile(QProcess::nullDevice());
    hub.setStandardErrorFile(QProcess::nullDevice());
    // Detached: a QProcess child would die with its object or linger as a
    // zombie, and the hub is meant to outlive the app.
    if (!hub.startDetached())
        throw HubError::launch(hub.errorString());
    // Up to 50 tries with 100 ms before each, so at least 5 seconds in all, plus the time the
    // status requests take.
    for (int attempt = 0; attempt < 50; ++attempt) {
        co_await waits_.sleep(100ms);
        const std::optional<HubAddress> found = published();
        // The file may still be the one an earlier hub left behind, so its address counts only
        // once a hub answers there.
        if (found && co_await answers(*found, nullptr)) {
            address_ = *found;
            co_return;
        }
    }
    throw HubError::notRunning();
}

QCoro::Task<Hub::Exchanged> Hub::exchange(QByteArray method, QString path, std::optional<QByteArray> body,
                                          std::optional<QString> tag, std::optional<HubAddress> with,
                                          std::chrono::milliseconds limit) {
    // An explicit address takes precedence and also turns off the reconnect on 401 further down.
    const std::optional<HubAddress> address = with ? with : address_;
    if (!address)
        throw HubError::notRunning();
    const QUrl url(QStringLiteral("http://127.0.0.1:") + QString::number(address->port) + path, QUrl::StrictMode);
    // The port is a 64-bit number read from a file. One such as 70000 makes the URL invalid, and
    // the call then fails as not running before anything is sent.
    if (!url.isValid() || url.port() != address->port)
        throw HubError::notRunning();

    QNetworkRequest request(url);
    request.setTransferTimeout(int(limit.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Authorization", "Bearer " + address->token.toUtf8());
    // Over loopback compression gains nothing, and Qt's gzip path took
    // about 1.5 s to inflate a 1 MB thread that arrives plain in 25 ms.
    request.setRawHeader("Accept-Encoding", "identity");
    if (tag)
        request.setRawHeader("If-None-Match", tag->toUtf8());
    if (body)
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply* reply = manager_->sendCustomRequest(request, method, body.value_or(QByteArray()));
    // The reply goes with this frame, however it ends (a stop included).
    const std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> owned(reply,
                                                                        [](QNetworkReply* r) { r->deleteLater(); });
    // A reply that has already finished will not emit the signal again, so waiting for it would
    // not end.
    if (!reply->isFinished())
        co_await waits_.signal(reply, &QNetworkReply::finished, std::nullopt, [reply] { reply->abort(); });

    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    // The range covers the network-layer errors. A connection lost in mid-body has a status but
    // still fails here, so a partial body is not taken for a whole one. A 404 also sets an error,
    // but one above the range, and goes on to the status checks.
    if (!code.isValid() || (error > QNetworkReply::NoError && error < QNetworkReply::ProxyConnectionRefusedError)) {
        // The request's own limit ends it as "canceled": say what happened.
        if (error == QNetworkReply::OperationCanceledError)
            throw HubError::transport(QStringLiteral("The request timed out."));
        throw HubError::transport(reply->errorString());
    }
    const int status = code.toInt();
    Exchanged out;
    out.status = status;
    out.body = reply->readAll();
    if (reply->hasRawHeader("ETag"))
        out.tag = QString::fromUtf8(reply->rawHeader("ETag"));
    out.cache = reply->rawHeader("X-Ombrel-Cache");
    // 304 is a success without a body: fresh() sends the tag and expects this answer.
    if ((status >= 200 && status <= 299) || status == 304)
        co_return out;
    // The token may be out of date, as after a hub restart, so the address is dropped and found
    // anew. The second try passes address_ explicitly, so another 401 is thrown as an error
    // instead of looping. The arguments are still whole here, since the first request got copies
    // of them.
    if (status == 401 && !with) {
        address_.reset();
        co_await connect();
        co_return co_await exchange(std::move(method), std::move(path), std::move(body), std::move(tag), address_,
                                    limit);
    }
    throw HubError::http(status, errorText(out.body));
}

// Returns the hub's change version, or `since` unchanged when the reply is JSON without a usable
// one, so the caller keeps its place. Text that is not JSON throws instead.
QCoro::Task<qint64> Hub::changes(qint64 since) {
    const Exchanged r = co_await exchange("GET", QStringLiteral("/changes?since=") + QString::number(since),
                                          std::nullopt, std::nullopt, std::nullopt, 35s);
    const nlohmann::json doc = nlohmann::json::parse(r.body.constData(), r.body.constData() + r.body.size(),
                                                     nullptr, false);
    if (doc.is_discarded())
        throw HubError::decoding(QStringLiteral("The hub's change version could not be read."));
    if (!doc.is_object())
        co_return since;
    const auto v = doc.find("version");
    if (v == doc.end())
        co_return since;
    if (v->is_number_integer())
        co_return v->get<qint64>();
    if (v->is_number_unsigned())
        co_return std::numeric_limits<qint64>::max();
    if (v->is_number_float()) {
        // Converting a double beyond the 64-bit range is undefined in C++, so both ends are
        // clamped first: 1e300 gives the largest value. Inside the range the fraction is cut off,
        // and 41.9 gives 41.
        const double d = v->get<double>();
        if (d >= 9.2233720368547758e18)
            co_return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18)
            co_return std::numeric_limits<qint64>::min();
        co_return qint64(d);
    }
    co_return since;
}

QCoro::Task<QJsonObject> Hub::post(QString path, QJsonObject body) {
    const Exchanged r = co_await exchange("POST", std::move(path), QJsonDocument(body).toJson(QJsonDocument::Compact),
                                          std::nullopt, std::nullopt, 15s);
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    // A successful reply whose body is not a JSON object gives an empty object, not an error; a
    // failing status has already thrown in exchange().
    co_return doc.isObject() ? doc.object() : QJsonObject();
}

}  // namespace ombrel

#include "moc_hub_client.cpp"
