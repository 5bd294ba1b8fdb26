#pragma once
// The page's files, compiled into the executable Brotli-compressed and keyed
// by URL path ("/index.html", "/assets/index-1a2b3c4d.js"). They are only
// ever decompressed in memory, per request.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <span>

namespace tavrel::bridge {

struct EmbeddedFile {
  const char* path;             // URL path, starting with "/"
  const unsigned char* data;    // Brotli stream
  std::size_t size;             // bytes of the stream
  std::size_t originalSize;     // bytes once decompressed
};

// The page's files (generated at build time by tavrel_embed_files).
std::span<const EmbeddedFile> pageFiles();

class EmbeddedFiles {
 public:
  explicit EmbeddedFiles(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file stored under exactly `urlPath`; "/" stands for "/index.html".
  // Anything else is not found: the table is never completed from disk.
  const EmbeddedFile* find(const QString& urlPath) const;

  // The file's bytes; nullopt when the stream is damaged or does not have
  // the recorded size.
  static std::optional<QByteArray> decompress(const EmbeddedFile& file);

  // Content type from the path's extension.
  static QByteArray mimeType(const QString& urlPath);

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace tavrel::bridge
