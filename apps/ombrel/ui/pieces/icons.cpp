#include "pieces/icons.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QPainter>
#include <QSvgRenderer>

namespace ombrel {

namespace {

const QString folder = QStringLiteral(":/Ombrel/icons/");
constexpr int defaultSide = 16;

// The drawing with its two marker colours replaced, opaque, drawn into a
// transparent image, centred at the largest size that keeps its
// proportions; the transparent image when the drawing cannot be read.
QImage render(QByteArray svg, const QColor& first, const QColor& second, QSize size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    svg.replace("#010101\"", first.name(QColor::HexRgb).toLatin1() + '"');
    svg.replace("#020202\"", second.name(QColor::HexRgb).toLatin1() + '"');
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QSizeF box = renderer.viewBoxF().size();
    const double scale = std::min(size.width() / box.width(), size.height() / box.height());
    const QSizeF drawn = box * scale;
    renderer.render(&painter, QRectF(QPointF((size.width() - drawn.width()) / 2, (size.height() - drawn.height()) / 2),
                                     drawn));
    return image;
}

// A colour's opacity as a grey, for the map of where each opacity goes.
QColor opacityGrey(const QColor& color) {
    return QColor(color.alpha(), color.alpha(), color.alpha());
}

// Types whose files hold source code, configuration or markup that people
// read as code. Types derived from these (C++ from C, a JSON dialect from
// JSON) count too.
constexpr const char* codeTypes[] = {
    "text/x-csrc",       "text/html",      "text/css",           "application/xml",  "application/json",
    "text/x-makefile",   "text/x-cmake",   "text/x-go",          "text/rust",        "text/x-kotlin",
    "text/x-scala",      "text/x-haskell", "text/x-qml",         "text/x-patch",     "text/x-sass",
    "text/x-scss",       "text/x-matlab",  "application/x-yaml", "application/toml", "application/sql",
    "application/x-php", "text/x-python",  "text/x-python3",     "text/javascript",  "application/x-shellscript",
};

// The kinds below come from the database's generic icon of each type; these
// name the common types of each kind as well, for a database that gives no
// generic icon for them.
constexpr const char* spreadsheetTypes[] = {
    "text/csv",
    "text/tab-separated-values",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.oasis.opendocument.spreadsheet",
};
constexpr const char* documentTypes[] = {
    "application/pdf",
    "application/postscript",
    "application/rtf",
    "application/msword",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.oasis.opendocument.presentation",
    "application/epub+zip",
};
constexpr const char* archiveTypes[] = {
    "application/zip",     "application/gzip",   "application/x-tar", "application/x-7z-compressed",
    "application/vnd.rar", "application/x-bzip", "application/x-xz",  "application/zstd",
};

bool anyOf(const QStringList& lineage, const auto& types) {
    for (const char* type : types)
        if (lineage.contains(QLatin1String(type)))
            return true;
    return false;
}

}  // namespace

QString fileIconName(const QString& fileName) {
    // Only a name with an extension has a type: "README", ".profile" and
    // "draft." are generic data, whatever the database would guess from
    // the whole name.
    const QString base = fileName.mid(fileName.lastIndexOf(u'/') + 1);
    const qsizetype dot = base.lastIndexOf(u'.');
    if (dot <= 0 || dot == base.size() - 1)
        return QStringLiteral("doc");
    const QMimeDatabase database;
    const QMimeType type = database.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    if (!type.isValid() || type.isDefault())
        return QStringLiteral("doc");
    const QStringList lineage = QStringList{type.name()} + type.aliases() + type.allAncestors();
    // The database names each type's kind by a generic icon; a type without
    // one falls back to its top-level media type ("image-x-generic").
    const QString kind = type.genericIconName();
    const auto is = [&](const char* text) { return kind == QLatin1String(text); };
    if (is("image-x-generic") || type.name().startsWith(QLatin1String("image/")))
        return QStringLiteral("photo");
    if (is("video-x-generic") || type.name().startsWith(QLatin1String("video/")))
        return QStringLiteral("film");
    if (is("audio-x-generic") || type.name().startsWith(QLatin1String("audio/")))
        return QStringLiteral("music.note");
    if (is("x-office-spreadsheet") || anyOf(lineage, spreadsheetTypes))
        return QStringLiteral("tablecells");
    if (is("x-office-document") || is("x-office-presentation") || anyOf(lineage, documentTypes))
        return QStringLiteral("doc.richtext");
    // Archives come after office files: most of those are zip files inside.
    if (is("package-x-generic") || anyOf(lineage, archiveTypes))
        return QStringLiteral("doc.zipper");
    // Scripts (Python, Ruby, Lua, ...) are text that the system may run.
    const bool text = lineage.contains(QLatin1String("text/plain")) || type.name().startsWith(QLatin1String("text/"));
    if (is("text-x-script") || anyOf(lineage, codeTypes) ||
        (text && lineage.contains(QLatin1String("application/x-executable"))))
        return QStringLiteral("chevron.left.forwardslash.chevron.right");
    if (text)
        return QStringLiteral("doc.text");
    return QStringLiteral("doc");
}

QStringList iconNames() {
    QStringList names;
    for (const QString& file : QDir(folder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name))
        names.append(file.chopped(4));
    return names;
}

QImage drawIcon(const QString& name, const QColor& first, const QColor& second, QSize size) {
    if (size.width() <= 0 || size.height() <= 0)
        size = {defaultSide, defaultSide};
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // A name holding a path separator would read outside the icons.
    if (name.contains(u'/') || name.isEmpty())
        return image;
    QFile file(folder + name + QStringLiteral(".svg"));
    if (!file.open(QIODevice::ReadOnly))
        return image;
    const QByteArray svg = file.readAll();
    image = render(svg, first, second, size);
    if (first.alpha() == 255 && second.alpha() == 255)
        return image;
    // A translucent colour fades the symbol as a whole, as if it were drawn
    // opaque and then faded: where a fill and its outline overlap, or two
    // shapes of one colour meet, nothing shows darker. SVG's own opacities
    // apply shape by shape, which would. So the symbol is drawn opaque, and
    // a second drawing in greys tells each pixel by how much to fade.
    const QImage opacities = render(svg, opacityGrey(first), opacityGrey(second), size);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const auto* map = reinterpret_cast<const QRgb*>(opacities.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int coverage = qAlpha(map[x]);
            // The grey unpremultiplied, where the drawing covers the pixel.
            const int opacity = coverage == 0 ? 0 : std::min(255, (qRed(map[x]) * 255 + coverage / 2) / coverage);
            const auto fade = [&](int channel) { return (channel * opacity + 127) / 255; };
            const QRgb pixel = line[x];
            line[x] = qRgba(fade(qRed(pixel)), fade(qGreen(pixel)), fade(qBlue(pixel)), fade(qAlpha(pixel)));
        }
    }
    return image;
}

IconItem::IconItem(QQuickItem* parent) : QQuickPaintedItem(parent) {}

template <typename T>
void IconItem::assign(T& field, const T& value, void (IconItem::*changed)()) {
    if (value == field)
        return;
    field = value;
    update();
    Q_EMIT(this->*changed)();
}

void IconItem::setName(const QString& value) {
    assign(name_, value, &IconItem::nameChanged);
}

void IconItem::setColor(const QColor& value) {
    assign(color_, value, &IconItem::colorChanged);
}

void IconItem::setSecondColor(const QColor& value) {
    assign(second_, value, &IconItem::secondColorChanged);
}

void IconItem::paint(QPainter* painter) {
    const QSize size(qMax(1, qRound(width())), qMax(1, qRound(height())));
    if (name_.isEmpty())
        return;
    painter->drawImage(QPoint(0, 0), drawIcon(name_, color_, second_, size));
}

}  // namespace ombrel

#include "moc_icons.cpp"
