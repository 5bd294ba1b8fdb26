// A program that logs, rotates a small log file many times and returns from
// main at once, while the clean-up of old files is most likely still busy.
// The glog tests run it to show that the clean-up never outlives the
// process's static objects (the clock among them).
//
//   glog_exit_helper DIR   writes DIR/dll.log through Glog and DIR/small.log
//                          through a writer that, like Glog's, is never freed
//   glog_exit_helper DIR lines|abort
//                          logs 20,000 numbered lines through Glog, then
//                          returns from main or aborts at once

#include <atomic>
#include <cstdlib>
#include <string>

#include "client-api/utils/glog/glog.hpp"
#include "client-api/utils/glog/rotating_writer.hpp"

namespace {

using tavrel::glog::RotatingWriter;

std::atomic<RotatingWriter*> smallWriter{nullptr};

// Runs after every static object of the process has been destroyed and lets
// each clean-up finish whatever it still had to do, so a clean-up that would
// use a destroyed object does so every time instead of only when the exit
// happens to be slow.
void awaitCleanupsAfterStatics() {
  if (auto* w = tavrel::glog::glogFileWriter()) w->waitForCleanup();
  if (auto* w = smallWriter.load()) w->waitForCleanup();
}

// Registered before any ordinary static object is constructed, hence run
// after all of them are destroyed.
__attribute__((constructor(101))) void registerLateExitHook() { std::atexit(awaitCleanupsAfterStatics); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::string dir = argv[1];
  if (tavrel::glog::init(dir)) return 3;
  if (argc == 3) {
    const std::string mode = argv[2];
    for (int i = 0; i < 20000; ++i) tavrel::glog::Glog.Info("line {}", i);
    if (mode == "abort") std::abort();
    return 0;
  }
  tavrel::glog::Glog.Info("started");

  auto* writer = new RotatingWriter({.file = dir + "/small.log", .maxSize = 4096});
  smallWriter.store(writer);
  const std::string line(99, 'x');
  for (int i = 0; i < 400; ++i) {  // 40 lines a file: nine rotations
    if (writer->write(line + "\n")) return 4;
  }
  return 0;
}
