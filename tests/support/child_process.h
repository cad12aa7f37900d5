// A program run by a test, its stdout and stderr in files that the test can
// read while it runs. Waits poll with generous limits, only as a safety net.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace test_support {

using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A pipe to hand one end of to a program (Redirect::to_fd), both ends close-on-exec.
struct Pipe {
  Pipe();
  int queued() const;  // bytes written and not yet read
  posix::UniqueFd read;
  posix::UniqueFd write;
};

// One of the program's fds 0-2 other than the default: a file opened by
// path, a descriptor of the test's (a pipe's end), or none at all.
struct Redirect {
  int fd;
  std::string path;  // opened for writing (for reading if fd is 0)
  int from = -1;     // duplicated, if path is empty

  static Redirect to_file(int fd, std::string path) { return {fd, std::move(path), -1}; }
  static Redirect to_fd(int fd, int from) { return {fd, {}, from}; }
  static Redirect closed(int fd) { return {fd, {}, -1}; }
};

class ChildProcess {
 public:
  // Output goes to `name`.stdout and `name`.stderr in `dir`, stdin is
  // /dev/null, unless `redirects` say otherwise.
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir, const std::string& name,
               const std::vector<Redirect>& redirects = {});
  ~ChildProcess();  // kills the program if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int number) const;
  pid_t pid() const { return pid_; }
  // The exit code, or 128 + the signal that ended it; -1 if it was still
  // running after `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit = 60s);

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }
  bool err_contains(const std::string& text, std::chrono::milliseconds limit = 30s) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

}  // namespace test_support

// The monitor's tests live in this namespace and name the helpers without it.
namespace adcmon::testing {
using namespace test_support;
}
