/*
 * Packs a directory tree into an encrypted zip archive. zipDir settles the password before it
 * touches `dest`, so a missing password leaves an older archive as it was. Export then walks the
 * tree and writes each entry through the ZipWriter that zipDir finishes later; the first failure
 * travels back up the recursion and ends the walk. Only a complete walk is followed by finish()
 * and a flush, and after a failure the partial file is closed and removed.
 */
#include "shell/src/utils/log_archive.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <string>

#include "client-api/utils/deployment/deployment.hpp"
#include "shell/src/platform/platform.hpp"
#include "shell/src/utils/debug_text.hpp"
#include "shell/src/utils/zip_writer.hpp"

namespace tavrel::shell {
namespace {

// Decoding replaces bad bytes with U+FFFD, which encodes differently: ff comes back as ef bf bd,
// so the comparison fails.
bool isValidUtf8(const std::string& bytes) {
  const QByteArray raw = QByteArray::fromStdString(bytes);
  return QString::fromUtf8(raw).toUtf8() == raw;
}

class Export {
 public:
  Export(ZipWriter& zip, std::FILE* progress) : zip_(zip), progress_(progress) {}

  // Depth first, each directory before its contents, entries in the order
  // the file system lists them; links are not followed into.
  errs::MaybeError walk(const std::string& dir, const std::string& relative) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;  // unreadable: its contents are skipped
    errs::MaybeError failure;
    while (!failure) {
      const dirent* e = ::readdir(d);
      if (!e) break;
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // A root given as logs/ must not yield logs//a.log.
      const std::string path = dir.back() == '/' ? dir + name : dir + '/' + name;
      const std::string entryName = relative.empty() ? name : relative + '/' + name;
      failure = visit(path, entryName);
      struct stat own {};
      // lstat looks at the entry itself: a link to a directory gets its entry from visit but is
      // not descended into, which keeps link cycles from recursing without end.
      if (!failure && ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) failure = walk(path, entryName);
    }
    ::closedir(d);
    return failure;
  }

 private:
  errs::MaybeError visit(const std::string& path, const std::string& name) {
    if (!isValidUtf8(name)) return errs::Error("entry name is not valid UTF-8: " + name);
    const QString qpath = QString::fromUtf8(path.c_str());
    const QString qname = QString::fromUtf8(name.c_str());
    struct stat target {};
    // stat follows links, so a link to a regular file is stored with that file's content.
    if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
      line("adding file " + quotedText(qpath) + " as " + quotedText(qname) + " ...");
      QFile f(QFile::decodeName(path.c_str()));
      if (!f.open(QIODevice::ReadOnly)) return errs::Error(("open " + qpath + ": " + f.errorString()).toStdString());
      const QByteArray content = f.readAll();
      // readAll has no failure value of its own; without this check a log cut short by a read
      // error would be stored as whole.
      if (f.error() != QFileDevice::NoError)
        return errs::Error(("read " + qpath + ": " + f.errorString()).toStdString());
      f.close();
      return zip_.addFile(QByteArray::fromStdString(name), content);
    }
    line("adding dir " + quotedText(qname) + " as " + quotedText(qname) + " ...");
    QByteArray dirName = QByteArray::fromStdString(name);
    if (!dirName.endsWith('/') && !dirName.endsWith('\\')) dirName += '/';
    return zip_.addDirectory(dirName);
  }

  void line(const QString& text) {
    if (!progress_) return;
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, std::size_t(utf8.size()), progress_);
    std::fputc('\n', progress_);
    // Flushed per line, so that progress shows while the export still runs.
    std::fflush(progress_);
  }

  ZipWriter& zip_;
  std::FILE* progress_;
};

// The deployment's password; the settings are read on first use when the
// program has not loaded them (deployment.json beside the executable, or
// the file named by TAVREL_DEPLOYMENT).
errs::Result<std::string> archivePassword() {
  // Settings already loaded win; the file is read only while their password is empty.
  if (!deployment::current().logArchivePassword.empty()) return deployment::current().logArchivePassword;
  const auto exe = platform::current().executablePath();
  auto settings = deployment::load(deployment::defaultPath(exe ? exe->toStdString() : std::string()));
  if (!settings) return settings.error();
  deployment::setCurrent(*settings);
  // Without the configured password the logs would leave unprotected.
  if (settings->logArchivePassword.empty()) return errs::Error("the log archive password is not configured");
  return settings->logArchivePassword;
}

}  // namespace

errs::MaybeError zipDir(const QString& src, const QString& dest, std::FILE* progress) {
  if (!QFileInfo(src).isDir()) return std::nullopt;
  const auto password = archivePassword();
  if (!password) return errs::wrap("export log", password.error());

  QFile out(dest);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return errs::Error(("export log: create " + dest + ": " + out.errorString()).toStdString());
  // The time is taken once, so all entries carry the same one.
  ZipWriter zip(out, QByteArray::fromStdString(*password), dosTimeOf(QDateTime::currentDateTimeUtc()));
  const std::string root = QFile::encodeName(src).toStdString();
  Export exporter(zip, progress);
  errs::MaybeError failure = exporter.walk(root, {});
  if (!failure) failure = zip.finish();
  // QFile buffers writes, so a full disk may show only here.
  if (!failure && !out.flush()) failure = errs::Error(("write archive: " + out.errorString()).toStdString());
  out.close();
  if (failure) {
    out.remove();
    return errs::wrap("export log", *failure);
  }
  return std::nullopt;
}

}  // namespace tavrel::shell
