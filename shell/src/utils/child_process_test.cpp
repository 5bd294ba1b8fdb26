#include "shell/src/utils/child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QProcess>

#include "shell/src/utils/test_support.hpp"

namespace tavrel::shell {
namespace {

// A descriptor of this process without close-on-exec, as the web engine
// holds many; closed again at the end.
class LeakyDescriptor {
 public:
  LeakyDescriptor() : fd_(::open("/dev/null", O_RDONLY)) {}
  ~LeakyDescriptor() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The descriptor numbers the started shell itself holds, one per line.
QString descriptorsOfAStartedProgram(bool prepared) {
  QProcess process;
  process.setProgram(QStringLiteral("/bin/sh"));
  process.setArguments({QStringLiteral("-c"), QStringLiteral("ls /proc/$$/fd")});
  if (prepared) passStandardStreamsOnly(process);
  process.start();
  process.waitForFinished(60000);
  return QString::fromUtf8(process.readAllStandardOutput());
}

TEST(ChildProcess, AStartedProgramHoldsTheStandardStreamsOnly) {
  testing::app();
  const LeakyDescriptor leak;
  ASSERT_GE(leak.fd(), 3);
  EXPECT_EQ(descriptorsOfAStartedProgram(true), QStringLiteral("0\n1\n2\n"));
  // What it guards against: unprepared, the program holds the leak.
  EXPECT_TRUE(descriptorsOfAStartedProgram(false).split('\n').contains(QString::number(leak.fd())));
}

TEST(ChildProcess, AProgramThatCannotStartIsStillReportedAsSuch) {
  // QProcess learns of a failed exec through a pipe of its own that the
  // child holds until the exec: closing that pipe early would turn the
  // failure into a process that seems to run.
  testing::app();
  QProcess process;
  process.setProgram(QStringLiteral("/nonexistent/program"));
  passStandardStreamsOnly(process);
  process.start();
  EXPECT_FALSE(process.waitForStarted(60000));
  EXPECT_EQ(process.error(), QProcess::FailedToStart);
  EXPECT_EQ(process.state(), QProcess::NotRunning);
  EXPECT_TRUE(process.errorString().contains(QStringLiteral("No such file or directory"))) << process.errorString().toStdString();
}

}  // namespace
}  // namespace tavrel::shell
