#pragma once
// A zip archive writer (PKWARE APPNOTE) for the log archive: stored entries
// only, files under the traditional PKWARE encryption, Unix modes, one DOS
// time for every entry, no extra fields, no comment, no ZIP64.
//
// Contract: entries are written to `out` as they are added; `finish` writes
// the central directory and end record. After any error the archive is
// unusable and the caller discards it. Entry names are UTF-8; the UTF-8 flag
// is set for names that are not plain ASCII.

#include <QByteArray>
#include <QDateTime>
#include <QIODevice>

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "pkg/base/errors.hpp"

namespace tavrel::shell {

struct DosTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0x21;  // 1980-01-01
};

// The DOS date and time fields of `utc`; a year outside 1980 to 2107 gives
// 1980-01-01 00:00:00.
DosTime dosTimeOf(const QDateTime& utc);

class ZipWriter {
 public:
  // Fills the first 11 bytes of an entry's encryption header.
  using RandomFill = std::function<void(std::uint8_t* out, std::size_t n)>;

  // `password` derives the encryption keys once for the whole archive.
  // `random` defaults to the system's secure random source.
  ZipWriter(QIODevice& out, const QByteArray& password, DosTime time, RandomFill random = {});

  // A regular file entry (mode 0o100755), stored and encrypted.
  errs::MaybeError addFile(const QByteArray& name, const QByteArray& content);
  // A directory entry (mode 0o40755), stored, not encrypted, no data.
  errs::MaybeError addDirectory(const QByteArray& name);
  errs::MaybeError finish();

 private:
  struct Keys {
    std::uint32_t k0, k1, k2;
  };
  struct Central {
    QByteArray name;
    std::uint16_t flags;
    std::uint32_t crc, storedSize, size, mode, offset;
  };

  errs::MaybeError addEntry(const QByteArray& name, const QByteArray* content, std::uint32_t mode);
  errs::MaybeError write(const QByteArray& bytes);

  QIODevice& out_;
  Keys passwordKeys_;
  DosTime time_;
  RandomFill random_;
  std::uint64_t offset_ = 0;
  std::vector<Central> entries_;
};

// CRC-32 as the zip format uses it (ISO-HDLC).
std::uint32_t zipCrc32(const QByteArray& data);

}  // namespace tavrel::shell
