// One app per user: the first launch listens on a local socket in the
// runtime folder; a later launch hands its message (a link, or "show") to it
// and ends. A socket left by an app that died is replaced, under a lock so
// that two launches at once do not both listen.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace ombrel {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Outcome {
        first,        // this process listens now
        handedOver,   // a running app took the message
        unavailable,  // no runtime folder or no socket: the app runs alone
    };

    // `folder`: where the socket and its lock live (the runtime folder).
    // `limit`: the longest message accepted, in bytes.
    SingleInstance(QString folder, qsizetype limit, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder (XDG_RUNTIME_DIR, else Qt's fallback).
    static QString runtimeFolder();
    static QString socketPath(const QString& folder);

    // Hands `message` to the app listening in `folder`: true when one took
    // it or refused it (it runs, so this launch has nothing more to do).
    // Needs no Qt application, so a second launch ends before it would
    // connect to the display. An app that does not answer within 2 s counts
    // as gone.
    static bool handOver(const QString& folder, const QString& message);

    // Hands `message` to a running app, else starts listening.
    Outcome claim(const QString& message);

    // Every message a later launch hands over is passed here; it answers
    // whether it was taken.
    void setReceiver(std::function<bool(const QString&)> receive) { receive_ = std::move(receive); }

    QString socketPath() const { return socketPath(folder_); }

private:
    void accept();
    void read(QLocalSocket* socket, QByteArray& buffer);

    QString folder_;
    qsizetype limit_;
    QLocalServer* server_ = nullptr;
    std::function<bool(const QString&)> receive_;
};

}  // namespace ombrel
