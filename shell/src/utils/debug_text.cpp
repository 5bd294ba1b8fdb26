/*
 * Quotes a text one code point at a time, so a character outside the BMP is copied whole and not
 * judged as two surrogates.
 */
#include "shell/src/utils/debug_text.hpp"

#include <QList>

namespace tavrel::shell {

QString quotedText(const QString& text) {
  QString out;
  out.reserve(text.size() + 2);
  out += QLatin1Char('"');
  for (const uint c : text.toUcs4()) {
    switch (c) {
      case '"': out += QLatin1String("\\\""); break;
      case '\\': out += QLatin1String("\\\\"); break;
      case '\n': out += QLatin1String("\\n"); break;
      case '\r': out += QLatin1String("\\r"); break;
      case '\t': out += QLatin1String("\\t"); break;
      case '\0': out += QLatin1String("\\0"); break;
      default:
        if (c < 0x20 || (c >= 0x7f && c < 0xa0))
          out += QLatin1String("\\u{") + QString::number(uint(c), 16) + QLatin1Char('}');
        else {
          const char32_t one = c;
          out += QString::fromUcs4(&one, 1);
        }
    }
  }
  out += QLatin1Char('"');
  return out;
}

}  // namespace tavrel::shell
