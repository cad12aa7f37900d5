// silent_dns PROGRAM [ARG...]: runs PROGRAM with a name server that takes
// every query and never answers, so that glibc's resolver waits out its
// timeout as it does when the network's DNS server is down. PROGRAM runs in
// mount and network namespaces of its own (a user namespace too when not
// root): /etc/resolv.conf names 127.0.0.1, where a UDP socket is bound on
// port 53 and never read; /etc/nsswitch.conf sends host names to files,
// then DNS. The socket stays open in PROGRAM, unknown to it, as long as it
// runs. Exits 77 with the reason when namespaces are not permitted here.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standard_fds.h"

namespace {

constexpr int skip = 77;
constexpr int failed = 125;

[[noreturn]] void die(int code, const std::string& what) {
  std::fprintf(stderr, "silent_dns: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(code);
}

void write_all(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) die(failed, "open " + path);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die(failed, "write " + path);
  if (::close(fd) != 0) die(failed, "close " + path);
}

void enter_namespaces() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0) return;
  if (errno != EPERM) die(skip, "unshare");
  // Not root: a user namespace in which we are.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) die(skip, "unshare (user namespace)");
  write_all("/proc/self/setgroups", "deny");
  write_all("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  write_all("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Loopback starts down in a new network namespace, and a query to a down
// interface fails at once instead of waiting.
void loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(failed, "socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) die(failed, "SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) die(failed, "SIOCSIFFLAGS lo");
  ::close(fd);
}

// Without a socket on port 53 the kernel would refuse the query at once.
void bind_silent_server() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // inherited by PROGRAM
  if (fd < 0) die(failed, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die(failed, "bind 127.0.0.1:53");
}

// A file of `text` mounted over `target`, seen only in this mount namespace.
void mount_over(const char* target, const std::string& text) {
  char path[] = "/tmp/silent_dns-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) die(failed, "mkstemp");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) != 0 || !written) die(failed, std::string("write ") + path);
  if (::chmod(path, 0644) != 0) die(failed, std::string("chmod ") + path);
  const int mounted = ::mount(path, target, nullptr, MS_BIND, nullptr);
  const int error = errno;
  ::unlink(path);  // the mount keeps the file
  errno = error;
  if (mounted != 0) die(skip, std::string("mount --bind over ") + target);
}

}  // namespace

int main(int argc, char** argv) {
  if (posix::open_standard_fds() < 0) return failed;
  if (argc < 2) {
    std::fprintf(stderr, "usage: silent_dns PROGRAM [ARG...]\n");
    return failed;
  }
  enter_namespaces();
  // Our mounts must not reach the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(skip, "mount --make-rprivate /");
  loopback_up();
  bind_silent_server();
  // One try that waits 30 s: far longer than any test waits for it.
  mount_over("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  mount_over("/etc/nsswitch.conf", "hosts: files dns\n");
  ::execvp(argv[1], argv + 1);
  die(failed, std::string("cannot run ") + argv[1]);
}
