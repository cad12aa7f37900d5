#include "serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "exit_codes.h"

namespace adcmon {

namespace {

struct Rate {
  unsigned baud;
  speed_t speed;
};

constexpr Rate rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

speed_t speed_of(unsigned baud, const std::string& path) {
  for (const auto& rate : rates) {
    if (rate.baud == baud) return rate.speed;
  }
  throw Failure(Exit::usage, path + ": " + std::to_string(baud) + " is not a standard baud rate");
}

[[noreturn]] void fail_io(const std::string& path, const char* what, int error) {
  throw Failure(Exit::io_error, path + ": " + what + ": " + std::strerror(error));
}

Failure in_use(const std::string& path) { return Failure(Exit::in_use, path + " is in use by another program"); }

}  // namespace

const std::vector<unsigned>& standard_baud_rates() {
  static const std::vector<unsigned> all = [] {
    std::vector<unsigned> list;
    for (const auto& rate : rates) list.push_back(rate.baud);
    return list;
  }();
  return all;
}

SerialPort SerialPort::open(const std::string& path, unsigned baud) {
  const speed_t speed = speed_of(baud, path);
  posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    switch (error) {
      case ENOENT:
      case ENODEV:
      case ENXIO:
        throw Failure(Exit::no_device, path + ": no such device (is the board plugged in?)");
      case EACCES:
      case EPERM:
        throw Failure(Exit::permission_denied,
                      path + ": permission denied; the dialout group usually grants access to serial ports: "
                             "sudo usermod -aG dialout $USER, then log in again");
      case EBUSY:  // another program set TIOCEXCL
        throw in_use(path);
      default:
        fail_io(path, "cannot open", error);
    }
  }
  if (!::isatty(fd.get())) throw Failure(Exit::not_a_terminal, path + " is not a terminal (a serial port or pty)");

  // The advisory lock is what other terminal programs check; TIOCEXCL in
  // addition refuses later opens by programs that do not, except root's.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw in_use(path);
    fail_io(path, "cannot lock", errno);
  }
  if (::ioctl(fd.get(), TIOCEXCL) != 0) fail_io(path, "cannot make exclusive", errno);

  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) fail_io(path, "cannot read the line settings", errno);
  ::cfmakeraw(&tio);  // also 8 data bits, no parity
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  // VMIN 0 would make read() return 0 for "nothing yet", which is how a
  // hang-up reads; with VMIN 1 and O_NONBLOCK an empty port gives EAGAIN.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) fail_io(path, "cannot set the line settings", errno);
  // Bytes that waited in the kernel while nobody had the port open are old:
  // dropped, so that every reading is stamped with the time it arrived.
  ::tcflush(fd.get(), TCIFLUSH);
  return SerialPort(std::move(fd), path);
}

SerialPort::~SerialPort() {
  // The exclusive flag belongs to the tty, not to our descriptor: clear it
  // so that the next program can open the port while another holds it open.
  if (fd_) ::ioctl(fd_.get(), TIOCNXCL);
}

SerialPort::ReadResult SerialPort::read_some(std::span<std::uint8_t> buffer) {
  const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
  if (n > 0) return {static_cast<std::size_t>(n), false, 0};
  if (n == 0) return {0, true, 0};
  if (errno == EAGAIN || errno == EINTR) return {};
  return {0, true, errno};
}

}  // namespace adcmon
