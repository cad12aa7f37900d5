// A pseudo-terminal made by the test, standing in for a board: the test
// writes the board's bytes to the master; the program under test opens the
// slave by its path.
#pragma once

#include <string>
#include <string_view>

#include "unique_fd.h"

namespace test_support {

class PtyPair {
 public:
  // The slave is set raw and held open, so that bytes written before the
  // program opens it reach the program unchanged.
  PtyPair();

  const std::string& path() const { return path_; }
  int master() const { return master_.get(); }  // for a test that floods the line
  void write(std::string_view bytes) const;
  // Both ends closed: the program sees the device go away.
  void hang_up();

 private:
  posix::UniqueFd master_;
  posix::UniqueFd slave_;
  std::string path_;
};

}  // namespace test_support

namespace adcmon::testing {
using namespace test_support;
}
