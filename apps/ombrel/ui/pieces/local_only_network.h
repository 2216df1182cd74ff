// What the views' engine may fetch: nothing from any host. The views show
// the team server's texts (team names, chat names, problems), and markup in
// one of them must never make the app contact a host, even where a text
// item would render it; so every engine of the views gets this factory, and
// its network access managers answer every URL that is not the app's own
// (qrc: or a file on this computer) with an error, before any connection.
#pragma once

#include <QQmlNetworkAccessManagerFactory>

class QUrl;

namespace ombrel {

class LocalOnlyNetwork final : public QQmlNetworkAccessManagerFactory {
public:
    // The one factory, shared by every engine (and thread) that asks.
    static LocalOnlyNetwork& instance();

    QNetworkAccessManager* create(QObject* parent) override;

    // qrc: and file: URLs without a host; nothing else.
    static bool fetches(const QUrl& url);
};

}  // namespace ombrel
