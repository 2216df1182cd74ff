#include "team_order.h"

namespace ombrel {

std::optional<QStringList> moved(const QString& dragged, const QString& target, const QStringList& ids) {
    if (dragged == target)
        return std::nullopt;
    const qsizetype source = ids.indexOf(dragged);
    const qsizetype destination = ids.indexOf(target);
    if (source < 0 || destination < 0)
        return std::nullopt;
    QStringList out = ids;
    out.removeAt(source);
    out.insert(destination, dragged);
    return out;
}

}  // namespace ombrel
