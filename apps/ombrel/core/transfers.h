// The hub's uploads and downloads (GET /transfers).
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace ombrel {

namespace json {
class Object;
}

struct Transfer {
    QString id;
    QString kind;  // "upload" or "download"
    QString team;
    QString name;
    std::optional<QString> path;
    qint64 size = 0;
    qint64 done = 0;
    QString state;  // "waiting", "checking", "sending", "receiving", "done", "failed", or other
    std::optional<QString> error;
    std::optional<QString> file;  // the team file concerned
    double started = 0;

    const QString& identity() const { return id; }
    bool operator==(const Transfer&) const = default;
    static Transfer decode(const json::Object& o);
};

struct TransfersReply {
    QList<Transfer> transfers;
    qint64 active = 0;  // neither done nor failed

    static TransfersReply decode(const json::Object& o);
};

size_t qHash(const Transfer& v, size_t seed = 0);

}  // namespace ombrel
