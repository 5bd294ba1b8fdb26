/*
 * Looks up a page file in a fixed table, unpacks it whole into memory and names its content type.
 * Lookup and content type both treat an empty path or / as /index.html, so a request gets matching
 * answers from the two.
 */
#include "shell/src/bridge/embedded_files.hpp"

#include <brotli/decode.h>

namespace tavrel::bridge {

const EmbeddedFile* EmbeddedFiles::find(const QString& urlPath) const {
  const QString key = (urlPath.isEmpty() || urlPath == "/") ? QStringLiteral("/index.html") : urlPath;
  const QByteArray wanted = key.toUtf8();
  for (const EmbeddedFile& file : files_) {
    if (wanted == file.path) return &file;
  }
  return nullptr;
}

std::optional<QByteArray> EmbeddedFiles::decompress(const EmbeddedFile& file) {
  // Left uninitialized because a successful decode of the full size overwrites each byte; anything
  // less is dropped below.
  QByteArray out(static_cast<qsizetype>(file.originalSize), Qt::Uninitialized);
  size_t decodedSize = file.originalSize;
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      file.size, file.data, &decodedSize, reinterpret_cast<uint8_t*>(out.data()));
  // A stream longer than the recorded size fails in the decoder, as the buffer is too small; a
  // shorter one succeeds and is caught by the size comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decodedSize != file.originalSize) return std::nullopt;
  return out;
}

QByteArray EmbeddedFiles::mimeType(const QString& urlPath) {
  struct Entry {
    const char* extension;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
      {".png", "image/png"},       {".svg", "image/svg+xml"},  {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"}, {".jpg", "image/jpeg"},
  };
  const QString path = (urlPath.isEmpty() || urlPath == "/") ? QStringLiteral("/index.html") : urlPath;
  for (const Entry& e : kTypes) {
    if (path.endsWith(QLatin1String(e.extension))) return e.type;
  }
  return "application/octet-stream";
}

}  // namespace tavrel::bridge
