// Which addresses from the team server become a link or a button. Only an
// absolute http or https address with a host does (the scheme in any case);
// anything else (a file, a script, the app's own ombrel: links, a relative
// or unparseable text, white space inside) shows as no address at all, so
// nothing a server sends can make a click run or open something local.
#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace ombrel {

// The address to open for a text from the server, or none.
std::optional<QUrl> linkTarget(const QString& text);

}  // namespace ombrel
