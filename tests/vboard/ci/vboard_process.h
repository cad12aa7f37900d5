// Runs the vboard executable on the firmware image with the checks' options,
// its serial bytes in a file of the test's scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../signals/scratch_dir.h"

namespace vboard::testing {

inline std::string firmware_elf() { return std::string(ADCSTREAM_FIRMWARE_DIR) + "/adcstream.elf"; }

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Process {
  int exit_code = -1;
  std::string stderr_text;
  std::string serial;
};

// `arguments` go before the image, which is the firmware unless `image`
// names another; `shell` before the command (a ulimit).
inline Process run_vboard(const std::string& arguments, const ScratchDir& dir, const std::string& image = firmware_elf(),
                          const std::string& shell = "") {
  const auto log = dir.file("stderr.txt");
  const auto serial = dir.file("serial.bin");
  const std::string command = shell + std::string(VBOARD_EXECUTABLE) + " --serial file:" + serial.string() + " " +
                              arguments + " " + image + " 2>" + log.string();
  const int status = std::system(command.c_str());
  Process p;
  if (WIFEXITED(status)) p.exit_code = WEXITSTATUS(status);
  p.stderr_text = slurp(log);
  p.serial = slurp(serial);
  return p;
}

}  // namespace vboard::testing
