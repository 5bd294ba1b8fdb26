#include "shell/src/main/commands.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>

#include "shell/src/client/windows/posture.hpp"
#include "shell/src/platform/platform.hpp"
#include "shell/src/utils/child_process.hpp"
#include "shell/src/utils/free_port.hpp"
#include "shell/src/utils/log_archive.hpp"
#include "shell/src/utils/log_targets.hpp"

namespace tavrel::shell {
namespace {

// The list of what the page may ask of the shell.
const QStringList kCommandNames = {
    QStringLiteral("get_system_info"),      // device posture (worker)
    QStringLiteral("check_connect"),        // one ICMP echo through the tunnel (worker)
    QStringLiteral("find_process"),         // {processName}
    QStringLiteral("kill_process_by_name"), // {processName}
    QStringLiteral("close_all_process"),
    QStringLiteral("get_available_port"),
    QStringLiteral("get_install_path"),
    QStringLiteral("export_log"),           // {src, dest}
    QStringLiteral("upgrade"),              // {filepath}
};

// The helpers the shell starts from beside its executable, under their image
// names, in the order in which the shell stops them together.
struct Helper {
  const char* image;
  const char* program;
};
const Helper kHelpers[] = {{"client.exe", "client"}, {"vpn.exe", "vpn"}, {"v2ray.exe", "v2ray"}};

constexpr int kFirstPort = 30000;
constexpr int kLastPort = 65534;  // 65535 is never tried

// The tunnel probe: the far end of the tunnel answers only through it.
constexpr const char* kProbeTarget = "10.0.0.1";
constexpr int kProbeTtl = 166;
constexpr std::uint16_t kProbeIdentifier = 3;
constexpr std::uint16_t kProbeSequence = 5;
constexpr int kProbeDataLength = 24;
constexpr std::chrono::milliseconds kProbeTimeout{1000};

const char* jsonTypeName(const QJsonValue& v) {
  switch (v.type()) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "boolean";
    case QJsonValue::Double: return "number";
    case QJsonValue::Array: return "sequence";
    case QJsonValue::Object: return "map";
    default: return "undefined";
  }
}

// A text argument, or the rejection that names the command and the key.
std::optional<QString> textArgument(const QString& command, const QJsonObject& args, const QString& key,
                                    QString& rejection) {
  const QJsonValue v = args.value(key);
  if (v.isString()) return v.toString();
  const QString prefix = QStringLiteral("invalid args `%1` for command `%2`: ").arg(key, command);
  rejection = v.isUndefined() ? prefix + QStringLiteral("command %1 missing required key %2").arg(command, key)
                              : prefix + QStringLiteral("invalid type: %1, expected a string").arg(QLatin1String(jsonTypeName(v)));
  return std::nullopt;
}

// The parent as the shell understands it: the root has none.
std::optional<std::filesystem::path> parentOf(const std::filesystem::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// A download is saved readable and writable only, so the installer could not
// be started: it becomes executable for its owner alone (0700). Only a regular
// file of this user's is changed, reached without following a link, so the
// page cannot have the mode of anything else changed.
void makeOwnerExecutable(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::fchmod(fd, S_IRWXU);
  ::close(fd);
}

errs::Result<std::filesystem::path> executableDirectory() {
  auto exe = platform::current().executablePath();
  if (!exe) return errs::Error("Failed to get current executable path");
  auto dir = parentOf(std::filesystem::path(exe->toStdString()));
  if (!dir) return errs::Error("Failed to get parent directory");
  return *dir;
}

errs::Result<QString> installPath() {
  auto dir = executableDirectory();
  if (!dir) return dir.error();
  auto up = parentOf(*dir);
  if (!up) return errs::Error("Failed to get parent directory");
  return QString::fromUtf8(up->string().c_str());
}

// The path of the helper that `imageName` names, beside the shell's
// executable, links resolved; nullopt for any other name, an empty text when
// the shell cannot tell where it lies.
std::optional<QString> helperPath(const QString& imageName) {
  for (const Helper& h : kHelpers) {
    if (imageName != QLatin1String(h.image)) continue;
    auto dir = executableDirectory();
    if (!dir) return QString();
    const QString path = QString::fromStdString((*dir / h.program).string());
    const QString resolved = QFileInfo(path).canonicalFilePath();
    return resolved.isEmpty() ? path : resolved;
  }
  return std::nullopt;
}

// The running processes that `imageName` names. The helpers' image names
// reach only this user's processes started from the helper beside the shell
// (directly, or through a helper that handed itself over to another program):
// a program of the same name elsewhere, or another user's, is never stopped.
std::vector<platform::Process> processesNamed(const QString& imageName) {
  auto& system = platform::current();
  const std::optional<QString> helper = helperPath(imageName);
  if (helper && helper->isEmpty()) return {};
  std::vector<platform::Process> out;
  for (auto p : system.processes()) {
    if (p.imageName != imageName) continue;
    if (helper) {
      auto origin = system.origin(p.pid);
      if (!origin || origin->owner != system.currentUser()) continue;
      if (origin->executable != *helper && origin->startedAs != *helper) continue;
      p.origin = std::move(origin);
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool findProcess(const QString& imageName) { return !processesNamed(imageName).empty(); }

void killProcessByName(const QString& imageName) {
  auto& system = platform::current();
  for (const auto& p : processesNamed(imageName)) {
    if (system.terminate(p))
      qCDebug(logApp).noquote() << "kill " + imageName;
    else
      qCCritical(logApp).noquote() << "kill " + imageName + " failed";
  }
}

bool checkConnect() {
  quint32 words[kProbeDataLength / 4];
  QRandomGenerator::system()->fillRange(words);
  const QByteArray data(reinterpret_cast<const char*>(words), kProbeDataLength);
  return platform::current().icmpEcho(
      {QString::fromLatin1(kProbeTarget), kProbeTtl, kProbeIdentifier, kProbeSequence, data, kProbeTimeout});
}

QJsonValue systemInfo(QString& error) {
  const auto os = posture::cachedOsInfo();
  auto info = posture::collectSystemInfo(os.name, os.version);
  if (!info) {
    error = QString::fromStdString(info.error().message());
    return {};
  }
  return info->toJson();
}

QString errorText(const errs::Error& e) { return QString::fromStdString(e.message()); }

}  // namespace

Commands::Commands(QObject* parent) : QObject(parent) {
  exit_ = [](int status) {
    if (QCoreApplication::instance()) QCoreApplication::exit(status);
    else std::exit(status);
  };
}

Commands::~Commands() { workers_.waitForDone(); }

bool Commands::has(const QString& name) { return kCommandNames.contains(name); }

void Commands::setExitHandler(ExitHandler handler) { exit_ = std::move(handler); }

void Commands::killSidecars() {
  for (const Helper& h : kHelpers) killProcessByName(QString::fromLatin1(h.image));
}

void Commands::quitApp() {
  killSidecars();
  exit_(0);
}

void Commands::runOnWorker(std::function<QJsonValue(QString& error)> work, Done done) {
  workers_.start([this, work = std::move(work), done = std::move(done)]() mutable {
    QString error;
    QJsonValue result;
    try {
      result = work(error);
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    } catch (...) {
      error = QStringLiteral("unknown fault");
    }
    QMetaObject::invokeMethod(
        this,
        [this, result, error, done = std::move(done)] {
          if (error.isEmpty()) done(result, {});
          else fail(done, error);
        },
        Qt::QueuedConnection);
  });
}

void Commands::fail(const Done& done, const QString& message) {
  qCCritical(logApp).noquote() << "Uncaught panic: " + message;
  done(QJsonValue(QJsonValue::Undefined), message);
}

void Commands::invoke(const QString& name, const QJsonObject& args, Done done) {
  if (!has(name)) {
    done(QJsonValue(QJsonValue::Undefined), QStringLiteral("command %1 not found").arg(name));
    return;
  }
  QString rejection;
  const auto argument = [&](const char* key) { return textArgument(name, args, QLatin1String(key), rejection); };
  const auto reject = [&] { done(QJsonValue(QJsonValue::Undefined), rejection); };

  try {
    if (name == QLatin1String("get_system_info")) {
      runOnWorker(systemInfo, std::move(done));
    } else if (name == QLatin1String("check_connect")) {
      runOnWorker([](QString&) { return QJsonValue(checkConnect()); }, std::move(done));
    } else if (name == QLatin1String("find_process")) {
      auto image = argument("processName");
      if (!image) return reject();
      done(findProcess(*image), {});
    } else if (name == QLatin1String("kill_process_by_name")) {
      auto image = argument("processName");
      if (!image) return reject();
      killProcessByName(*image);
      done(QJsonValue::Null, {});
    } else if (name == QLatin1String("close_all_process")) {
      killSidecars();
      done(QJsonValue::Null, {});
    } else if (name == QLatin1String("get_available_port")) {
      auto port = firstFreeLoopbackPort(kFirstPort, kLastPort);
      done(port ? QJsonValue(*port) : QJsonValue(QJsonValue::Null), {});
    } else if (name == QLatin1String("get_install_path")) {
      auto path = installPath();
      if (!path) return fail(done, errorText(path.error()));
      done(*path, {});
    } else if (name == QLatin1String("export_log")) {
      auto src = argument("src");
      if (!src) return reject();
      auto dest = argument("dest");
      if (!dest) return reject();
      if (auto failure = zipDir(*src, *dest)) return fail(done, errorText(*failure));
      done(QJsonValue::Null, {});
    } else if (name == QLatin1String("upgrade")) {
      auto installer = argument("filepath");
      if (!installer) return reject();
      upgrade(*installer, done);
    }
  } catch (const std::exception& e) {
    fail(done, QString::fromUtf8(e.what()));
  } catch (...) {
    fail(done, QStringLiteral("unknown fault"));
  }
}

void Commands::upgrade(const QString& installer, const Done& done) {
  killSidecars();
  auto dir = executableDirectory();
  if (!dir) return fail(done, errorText(dir.error()));
  makeOwnerExecutable(installer);
  QProcess run;
  run.setStandardInputFile(QProcess::nullDevice());
  run.setStandardOutputFile(QProcess::nullDevice());
  run.setStandardErrorFile(QProcess::nullDevice());
  passStandardStreamsOnly(run);
  run.start(installer, {QStringLiteral("/S"), QStringLiteral("/R"),
                        QStringLiteral("/D=") + QString::fromUtf8(dir->string().c_str())});
  // Whatever the installer did, the shell ends: the installer replaces it.
  if (run.waitForStarted(-1)) run.waitForFinished(-1);
  exit_(0);
}

}  // namespace tavrel::shell
