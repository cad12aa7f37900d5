#include "pty_pair.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test_support {

namespace {
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }
}  // namespace

PtyPair::PtyPair() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (!master_) fail("posix_openpt");
  if (::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) fail("grantpt/unlockpt");
  char name[64];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) fail("ptsname_r");
  path_ = name;
  slave_ = posix::UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_) fail("open pty slave");
  termios tio{};
  if (::tcgetattr(slave_.get(), &tio) != 0) fail("tcgetattr");
  ::cfmakeraw(&tio);
  if (::tcsetattr(slave_.get(), TCSANOW, &tio) != 0) fail("tcsetattr");
}

void PtyPair::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write to pty");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PtyPair::hang_up() {
  slave_.reset();
  master_.reset();
}

}  // namespace test_support
