#include "link_rule.h"

namespace ombrel {

std::optional<QUrl> linkTarget(const QString& text) {
  // Strict: a tolerant parse would quietly repair a text (escape its
  // spaces, drop a stray character) into an address the server never sent.
  const QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return std::nullopt;
  // QUrl keeps the scheme as written.
  const QString scheme = url.scheme().toLower();
  if (scheme != u"http" && scheme != u"https") return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  return url;
}

}  // namespace ombrel
