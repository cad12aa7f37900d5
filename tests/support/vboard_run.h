// The vboard executable run as a child process on an image with the given
// options, its serial bytes, stdout and stderr in files of the test's
// scratch directory.
#pragma once

#include <string>

#include "child_process.h"
#include "scratch_dir.h"

namespace vboard::testing {

inline std::string firmware_elf() { return std::string(ADCSTREAM_FIRMWARE_DIR) + "/adcstream.elf"; }

inline std::string slurp(const std::filesystem::path& path) { return test_support::read_file(path); }

struct VboardRun {
  int exit_code = -1;  // 128 + a signal that ended it; -1 if it was still running after the limit
  std::string stderr_text;
  std::string stdout_text;
  std::string serial;  // UART0's bytes (--serial file:)
};

// `arguments` are shell words (quotes for texts with spaces or escapes) and
// go before the image, which is the firmware unless `image` names another
// (empty: the arguments name it); `shell` goes before the command (a ulimit).
inline VboardRun run_vboard(const std::string& arguments, const ScratchDir& dir,
                            const std::string& image = firmware_elf(), const std::string& shell = "") {
  const auto serial = dir.file("serial.bin");
  const std::string command = shell + "exec " + std::string(VBOARD_EXECUTABLE) + " --serial file:" + serial.string() +
                              " " + arguments + (image.empty() ? "" : " " + image);
  test_support::ChildProcess process({"/bin/sh", "-c", command}, dir.path(), "vboard");
  VboardRun run;
  run.exit_code = process.wait();
  run.stderr_text = process.err();
  run.stdout_text = process.out();
  run.serial = slurp(serial);
  return run;
}

}  // namespace vboard::testing
