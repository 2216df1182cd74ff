#include "pieces/local_only_network.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace ombrel {

namespace {

// Ends at once with ContentAccessDenied, having sent nothing anywhere. Its
// signals come from the event loop, as a real reply's do: the engine
// connects to them only after it has the reply.
class RefusedReply final : public QNetworkReply {
public:
    RefusedReply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent)
        : QNetworkReply(parent) {
        setRequest(request);
        setUrl(request.url());
        setOperation(operation);
        // Opened first: opening clears the error text.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        setError(ContentAccessDenied,
                 QStringLiteral("Ombrel fetches nothing from the network: ") + request.url().toDisplayString());
        setFinished(true);
        QTimer::singleShot(0, this, [this] {
            Q_EMIT errorOccurred(error());
            Q_EMIT finished();
        });
    }

    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }

protected:
    qint64 readData(char*, qint64) override { return -1; }
};

class LocalOnlyManager final : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override {
        if (!LocalOnlyNetwork::fetches(request.url()))
            return new RefusedReply(operation, request, this);
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    }
};

}  // namespace

LocalOnlyNetwork& LocalOnlyNetwork::instance() {
    static LocalOnlyNetwork factory;
    return factory;
}

QNetworkAccessManager* LocalOnlyNetwork::create(QObject* parent) {
    return new LocalOnlyManager(parent);
}

bool LocalOnlyNetwork::fetches(const QUrl& url) {
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"qrc")
        return url.host().isEmpty();
    // A file URL with a host names a share on another machine.
    return scheme == u"file" && url.host().isEmpty();
}

}  // namespace ombrel
