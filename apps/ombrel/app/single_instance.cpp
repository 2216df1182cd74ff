#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace ombrel {

namespace {

constexpr int kWait = 2000;  // ms

const QByteArray kTaken = "taken\n";
const QByteArray kRefused = "refused\n";

}  // namespace

SingleInstance::SingleInstance(QString folder, qsizetype limit, QObject* parent)
    : QObject(parent), folder_(std::move(folder)), limit_(limit) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::runtimeFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::socketPath(const QString& folder) {
    return folder + QStringLiteral("/ombrel.socket");
}

SingleInstance::Outcome SingleInstance::claim(const QString& message) {
    if (folder_.isEmpty() || !QDir(folder_).exists())
        return Outcome::unavailable;
    if (handOver(folder_, message))
        return Outcome::handedOver;

    // Two launches at once: the one that gets the lock first listens, the
    // other finds it listening once the lock is free.
    QLockFile lock(folder_ + QStringLiteral("/ombrel.socket.lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(kWait * 2))
        return Outcome::unavailable;
    if (handOver(folder_, message))
        return Outcome::handedOver;
    // Nobody answers on it: a socket file left behind by an app that died.
    QLocalServer::removeServer(socketPath());
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath())) {
        delete server_;
        server_ = nullptr;
        return Outcome::unavailable;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return Outcome::first;
}

namespace {

// A socket closed when it goes out of scope.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Waits for the socket to be ready for `events` until the deadline.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, int(left.count()));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

}  // namespace

bool SingleInstance::handOver(const QString& folder, const QString& message) {
    if (folder.isEmpty())
        return false;
    const QByteArray path = QFile::encodeName(socketPath(folder));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        return false;
    // A socket file nobody listens on refuses at once.
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
    const QByteArray line = message.toUtf8() + '\n';
    qsizetype sent = 0;
    while (sent < line.size()) {
        if (!ready(socket.fd, POLLOUT, deadline))
            return false;
        const ssize_t n = ::send(socket.fd, line.constData() + sent, std::size_t(line.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            // The app stopped reading: the line was too long for it.
            return errno == EPIPE || errno == ECONNRESET;
        sent += n;
    }
    QByteArray answer;
    while (!answer.endsWith('\n') && answer.size() < 64) {
        if (!ready(socket.fd, POLLIN, deadline))
            return false;
        char buffer[64];
        const ssize_t n = ::recv(socket.fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    return answer == kTaken || answer == kRefused;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] { read(socket, *buffer); });
        // A client that never ends its line does not keep the connection.
        QTimer::singleShot(kWait * 2, socket, [socket] { socket->abort(); });
        read(socket, *buffer);
    }
}

void SingleInstance::read(QLocalSocket* socket, QByteArray& buffer) {
    if (socket->property("answered").toBool()) {
        socket->readAll();
        return;
    }
    // One line, the newline included, and not a byte more than that is read.
    buffer += socket->read(limit_ + 1 - buffer.size());
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0 && buffer.size() <= limit_)
        return;
    const bool taken = end >= 0 && receive_ && receive_(QString::fromUtf8(buffer.left(end)));
    socket->setProperty("answered", true);
    buffer.clear();
    socket->write(taken ? kTaken : kRefused);
    socket->disconnectFromServer();
}

}  // namespace ombrel

#include "moc_single_instance.cpp"
