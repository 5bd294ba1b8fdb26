/*
 * Writes a zip archive to a device from front to back, never seeking. Each entry passes through
 * addEntry, which writes a local header and the data and then keeps a Central record; finish turns
 * those records into the central directory and closes with the end record. Every byte goes through
 * write, whose running offset_ supplies the positions stored in the archive. The constructor turns
 * the password into keys once, and each file entry encrypts from a fresh copy of them. Call finish
 * once, after the last entry.
 */
#include "shell/src/utils/zip_writer.hpp"

#include <QRandomGenerator>

namespace tavrel::shell {
namespace {

constexpr std::uint16_t kVersion = 20;                // 2.0: needed for encryption
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;  // modes are Unix modes
constexpr std::uint16_t kFlagEncrypted = 1 << 0;
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint32_t kModeFile = 0100755;
constexpr std::uint32_t kModeDirectory = 040755;
constexpr std::size_t kHeaderLength = 12;
constexpr std::uint64_t kMax32 = 0xffffffffu;

// Holds the CRC remainder of each single byte under the reflected polynomial, for both checksum
// and cipher. For n = 128, seven shifts give 1 and the eighth step yields 0xedb88320.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

std::uint32_t crcStep(std::uint32_t crc, std::uint8_t b) { return kCrcTable[(crc ^ b) & 0xff] ^ (crc >> 8); }

void le16(QByteArray& b, std::uint16_t v) {
  b += char(v & 0xff);
  b += char(v >> 8);
}
void le32(QByteArray& b, std::uint32_t v) {
  le16(b, std::uint16_t(v & 0xffff));
  le16(b, std::uint16_t(v >> 16));
}

bool isAscii(const QByteArray& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The traditional PKWARE cipher (APPNOTE 6.1.5 to 6.1.6).
struct Cipher {
  std::uint32_t k0, k1, k2;
  void update(std::uint8_t c) {
    k0 = crcStep(k0, c);
    k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
    k2 = crcStep(k2, std::uint8_t(k1 >> 24));
  }
  std::uint8_t encrypt(std::uint8_t plain) {
    const std::uint32_t t = (k2 | 2) & 0xffff;  // 32 bits: the product overflows an int
    const auto key = std::uint8_t((t * (t ^ 1)) >> 8);
    // The key byte must be taken before this update: the keys advance by the plain byte, which a
    // reader knows only after decrypting it.
    update(plain);
    return plain ^ key;
  }
};

}  // namespace

std::uint32_t zipCrc32(const QByteArray& data) {
  std::uint32_t crc = 0xffffffffu;
  for (char c : data) crc = crcStep(crc, std::uint8_t(c));
  return crc ^ 0xffffffffu;
}

DosTime dosTimeOf(const QDateTime& utc) {
  const QDateTime t = utc.toUTC();
  const QDate d = t.date();
  const QTime tm = t.time();
  // The year field has seven bits counted from 1980, so 2107 is the last; an invalid date has year
  // 0 and also lands here.
  if (d.year() < 1980 || d.year() > 2107) return {};
  // Seconds are kept in steps of two: 09:30:15 gives 18432 + 960 + 7 = 19399 and reads back as
  // 09:30:14.
  return {std::uint16_t((tm.hour() << 11) | (tm.minute() << 5) | (tm.second() / 2)),
          std::uint16_t(((d.year() - 1980) << 9) | (d.month() << 5) | d.day())};
}

ZipWriter::ZipWriter(QIODevice& out, const QByteArray& password, DosTime time, RandomFill random)
    : out_(out), time_(time), random_(std::move(random)) {
  Cipher c{0x12345678u, 0x23456789u, 0x34567890u};
  for (char ch : password) c.update(std::uint8_t(ch));
  passwordKeys_ = {c.k0, c.k1, c.k2};
  if (!random_)
    random_ = [](std::uint8_t* p, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) p[i] = std::uint8_t(QRandomGenerator::system()->bounded(256));
    };
}

errs::MaybeError ZipWriter::write(const QByteArray& bytes) {
  // A short write is an error too; offset_ then stays put, so it counts only blocks written in
  // full.
  if (out_.write(bytes) != bytes.size()) return errs::Error(("write archive: " + out_.errorString()).toStdString());
  offset_ += std::uint64_t(bytes.size());
  return std::nullopt;
}

errs::MaybeError ZipWriter::addFile(const QByteArray& name, const QByteArray& content) {
  return addEntry(name, &content, kModeFile);
}

errs::MaybeError ZipWriter::addDirectory(const QByteArray& name) { return addEntry(name, nullptr, kModeDirectory); }

errs::MaybeError ZipWriter::addEntry(const QByteArray& name, const QByteArray* content, std::uint32_t mode) {
  // The limits are checked before anything is written; the name length and entry count have 16-bit
  // fields, offsets and sizes 32-bit ones.
  if (name.size() > 0xffff) return errs::Error("entry name too long: " + name.toStdString());
  if (entries_.size() >= 0xffff) return errs::Error("too many entries for one archive");
  if (offset_ > kMax32) return errs::Error("archive larger than 4 GiB");
  if (content && std::uint64_t(content->size()) + kHeaderLength > kMax32)
    return errs::Error("entry of 4 GiB or more: " + name.toStdString());

  Central e{name, isAscii(name) ? std::uint16_t(0) : kFlagUtf8, 0, 0, 0, mode, std::uint32_t(offset_)};
  QByteArray data;
  // Null content means a directory; an empty file still comes here and stores 12 bytes, the
  // encryption header alone.
  if (content) {
    e.flags |= kFlagEncrypted;
    e.crc = zipCrc32(*content);
    e.size = std::uint32_t(content->size());
    e.storedSize = e.size + kHeaderLength;
    std::uint8_t header[kHeaderLength];
    random_(header, kHeaderLength - 1);
    header[kHeaderLength - 1] = std::uint8_t(e.crc >> 24);  // lets a reader check the password
    Cipher c{passwordKeys_.k0, passwordKeys_.k1, passwordKeys_.k2};
    data.resize(qsizetype(e.storedSize));
    auto* p = reinterpret_cast<std::uint8_t*>(data.data());
    // Header and content run through one cipher in this order, as each byte's key depends on the
    // plain bytes before it.
    for (std::size_t i = 0; i < kHeaderLength; ++i) *p++ = c.encrypt(header[i]);
    for (char ch : *content) *p++ = c.encrypt(std::uint8_t(ch));
  }

  QByteArray local;
  le32(local, 0x04034b50);
  le16(local, kVersion);
  le16(local, e.flags);
  le16(local, 0);  // stored
  le16(local, time_.time);
  le16(local, time_.date);
  le32(local, e.crc);
  le32(local, e.storedSize);
  le32(local, e.size);
  le16(local, std::uint16_t(name.size()));
  le16(local, 0);
  local += name;
  if (auto err = write(local)) return err;
  if (auto err = write(data)) return err;
  entries_.push_back(std::move(e));
  return std::nullopt;
}

errs::MaybeError ZipWriter::finish() {
  const std::uint64_t start = offset_;
  for (const auto& e : entries_) {
    QByteArray c;
    le32(c, 0x02014b50);
    le16(c, kMadeByUnix);
    le16(c, kVersion);
    le16(c, e.flags);
    le16(c, 0);
    le16(c, time_.time);
    le16(c, time_.date);
    le32(c, e.crc);
    le32(c, e.storedSize);
    le32(c, e.size);
    le16(c, std::uint16_t(e.name.size()));
    le16(c, 0);  // extra
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    // The Unix mode sits in the upper half, read that way because of kMadeByUnix: 0100755 becomes
    // 0x81ed0000.
    le32(c, e.mode << 16);
    le32(c, e.offset);
    c += e.name;
    if (auto err = write(c)) return err;
  }
  if (offset_ > kMax32) return errs::Error("archive larger than 4 GiB");
  QByteArray end;
  le32(end, 0x06054b50);
  le16(end, 0);
  le16(end, 0);
  le16(end, std::uint16_t(entries_.size()));
  le16(end, std::uint16_t(entries_.size()));
  // offset_ now stands just past the central directory, so the difference is the directory's
  // length, without this end record.
  le32(end, std::uint32_t(offset_ - start));
  le32(end, std::uint32_t(start));
  le16(end, 0);
  return write(end);
}

}  // namespace tavrel::shell
