// The app's one client of the local hub: finding or starting the hub
// (`connect`) and the request exchange every call of the app goes through.
// It lives on the main thread; the network manager is asynchronous, so its
// state needs no lock and no call blocks: the version of the program the app
// carries is read from a child process awaited with a limit, and an older
// hub's end is probed by timer.
#pragma once

#include "json_decode.h"
#include "waits.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class QNetworkAccessManager;

namespace ombrel {

// hub.json as the app reads it; its other keys are not read.
struct HubAddress {
    qint64 port = 0;
    QString token;
    std::optional<qint64> pid;

    bool operator==(const HubAddress&) const = default;
    static HubAddress decode(const json::Object& o);
};

// Why a call to the hub failed, with the text the app shows for it.
class HubError : public std::exception {
public:
    enum class Kind {
        http,        // the hub answered another status
        notRunning,  // no hub known, or none came up
        transport,   // no answer: refused, cut off, timed out
        decoding,    // an answer the app cannot read
        launch,      // the program could not be started
    };

    static HubError http(int status, QString text);
    static HubError notRunning();
    static HubError transport(QString text);
    static HubError decoding(QString text);
    static HubError launch(QString text);

    Kind kind() const { return kind_; }
    int status() const { return status_; }
    const QString& text() const { return text_; }
    // "The Kelvra David hub is not running."; for `http` its text, or
    // "Error " and the status when it has none; else the text as it came.
    QString description() const;
    const char* what() const noexcept override { return "hub request failed"; }

private:
    HubError(Kind kind, int status, QString text) : kind_(kind), status_(status), text_(std::move(text)) {}
    Kind kind_;
    int status_;
    QString text_;
};

// A reply read with its entity tag; no value after a 304.
template <class T>
struct Tagged {
    std::optional<T> value;
    std::optional<QString> tag;
    bool offline = false;  // the hub answered from its copy: the team server was out of reach
};

// Version order: dotted numbers, a piece that is no 64-bit number counts 0.
bool isOlder(const QString& version, const QString& than);

class Hub : public QObject {
    Q_OBJECT

public:
    Hub();
    ~Hub() override;

    // The hub's state folder: KELVRA_DAVID_LISTENER_HOME, with a leading "~"
    // expanded as the hub expands it, else ~/.kelvra/crew-post.
    static QString folder();
    // hub.json of the state folder, when it reads.
    static std::optional<HubAddress> published();
    // The kelvra-teams the app carries: libexec/kelvra-teams of the install
    // tree, else share/ombrel/kelvra-teams when it is an executable file.
    static std::optional<QString> program();
    // Where program() looks: the folder above the app's executable unless set.
    static void setInstallRoot(std::optional<QString> root);
    static QString installRootFolder();
    // Whether the app runs from the build tree with no install root set; then
    // what the build made stands in for what the install tree would hold.
    static bool fromBuildTree();
    // Whether the process runs an executable named kelvra-teams... (the name
    // "kelvra-teams (deleted)" of one replaced on disk counts).
    static bool isHubProcess(qint64 pid);

    // Every suspended call ends with Stopped; later calls too.
    void stop();

    // Tests shorten how long `version` may take (10 s).
    void setVersionLimit(std::chrono::milliseconds limit) { versionLimit_ = limit; }

    const std::optional<HubAddress>& address() const { return address_; }

    // The version the carried program prints, asked once per client.
    QCoro::Task<std::optional<QString>> bundledVersion();
    // Tells an older hub to end: true when it was told (and waited for).
    QCoro::Task<bool> replace(std::optional<QString> running, std::optional<qint64> pid);
    // Finds the running hub, replaces an older one, or starts the carried
    // program and waits for it to answer.
    QCoro::Task<> connect();

    QCoro::Task<qint64> changes(qint64 since);
    QCoro::Task<QJsonObject> post(QString path, QJsonObject body);

    template <class T>
    QCoro::Task<T> get(QString path) {
        const Exchanged r = co_await exchange("GET", std::move(path), std::nullopt, std::nullopt, std::nullopt,
                                              std::chrono::seconds(15));
        Decoded<T> d = decode<T>(r.body);
        if (!d)
            throw HubError::decoding(d.error().message());
        co_return std::move(d).value();
    }

    // `finish`, when given, runs on the decoded value in the thread pool,
    // before it comes back to this thread: it may read only what it holds
    // itself (copies that no thread changes). A std::function, as the
    // Store's other tasks take callables: a capturing lambda passed by value
    // through these coroutines was destroyed twice in the g++ 12 build.
    template <class T>
    QCoro::Task<Tagged<T>> fresh(QString path, std::optional<QString> tag,
                                 std::function<void(T&)> finish = nullptr) {
        const Exchanged r =
            co_await exchange("GET", std::move(path), std::nullopt, tag, std::nullopt, std::chrono::seconds(15));
        if (r.status == 304)
            co_return Tagged<T>{std::nullopt, tag, false};
        Decoded<T> d = co_await decodeInPool<T>(r.body, std::move(finish));
        if (!d)
            throw HubError::decoding(d.error().message());
        co_return Tagged<T>{std::move(d).value(), r.tag, r.cache == "offline"};
    }

    // The hub's saved copy; nothing in every case but a good "saved" reply.
    template <class T>
    QCoro::Task<std::optional<Tagged<T>>> saved(QString path) {
        path += path.contains(u'?') ? QStringLiteral("&cached=1") : QStringLiteral("?cached=1");
        Exchanged r;
        try {
            r = co_await exchange("GET", std::move(path), std::nullopt, std::nullopt, std::nullopt,
                                  std::chrono::seconds(3));
        } catch (const HubError&) {
            co_return std::nullopt;
        }
        if (r.cache != "saved")
            co_return std::nullopt;
        Decoded<T> d = co_await decodeInPool<T>(r.body, nullptr);
        if (!d)
            co_return std::nullopt;
        co_return Tagged<T>{std::move(d).value(), r.tag, false};
    }

Q_SIGNALS:
    void versionFound();

private:
    struct Exchanged {
        int status = 0;
        QByteArray body;
        std::optional<QString> tag;  // ETag
        QByteArray cache;            // X-Ombrel-Cache
    };

    QCoro::Task<Exchanged> exchange(QByteArray method, QString path, std::optional<QByteArray> body,
                                    std::optional<QString> tag, std::optional<HubAddress> with,
                                    std::chrono::milliseconds limit);
    // A status request to this address; false for any failure.
    QCoro::Task<bool> answers(HubAddress address, std::optional<QString>* version);

    template <class T>
    QCoro::Task<Decoded<T>> decodeInPool(QByteArray body, std::function<void(T&)> finish) {
        QFuture<Decoded<T>> job = QtConcurrent::run([body, finish = std::move(finish)]() -> Decoded<T> {
            Decoded<T> d = decode<T>(body);
            if (!d || !finish)
                return d;
            T value = std::move(d).value();
            finish(value);
            return value;
        });
        co_await waits_.finished(job);
        co_return job.result();
    }

    Waits waits_;
    QNetworkAccessManager* manager_;
    std::optional<HubAddress> address_;
    std::chrono::milliseconds versionLimit_{10000};
    enum class Asked { not_yet, running, known } versionAsked_ = Asked::not_yet;
    std::optional<QString> version_;
};

}  // namespace ombrel
