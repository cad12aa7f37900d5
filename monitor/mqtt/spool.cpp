#include "spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "exit_codes.h"

namespace adcmon::mqtt {

namespace {

constexpr char magic[8] = {'A', 'D', 'C', 'S', 'P', 'O', 'O', 'L'};
constexpr std::uint32_t version = 1;

// FNV-1a: enough to tell a torn or foreign block from one of ours.
std::uint32_t checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

template <typename T>
void put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}
template <typename T>
T get(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void encode(const SpoolRecord& record, unsigned char* out) {
  std::memset(out, 0, Spool::record_bytes);
  put(out, record.run);
  put(out + 8, record.seq);
  put(out + 16, record.time_us);
  put(out + 24, record.value);
  put(out + 28, checksum(out, 28));
}

struct Header {
  std::uint64_t capacity = 0;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
};

void encode(const Header& header, unsigned char* out) {
  std::memset(out, 0, Spool::header_bytes);
  std::memcpy(out, magic, sizeof magic);
  put(out + 8, version);
  put(out + 12, static_cast<std::uint32_t>(Spool::record_bytes));
  put(out + 16, header.capacity);
  put(out + 24, header.head);
  put(out + 32, header.tail);
  put(out + 48, checksum(out, 48));
}

std::uint64_t record_offset(std::uint64_t index, std::uint64_t capacity) {
  return Spool::header_bytes + (index % capacity) * Spool::record_bytes;
}

[[noreturn]] void fail_at(const std::string& path, const std::string& what, int error) {
  throw Failure(Exit::output_error,
                "spool " + path + ": " + what + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
}

void read_exact(int fd, const std::string& path, std::uint64_t offset, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_at(path, "read", errno);
    if (n == 0) fail_at(path, "shorter than its header says: remove it, or give another --mqtt-spool", 0);
    done += static_cast<std::size_t>(n);
  }
}

SpoolRecord decode_record(const unsigned char* in, const std::string& path, std::uint64_t index) {
  if (get<std::uint32_t>(in + 28) != checksum(in, 28)) {
    fail_at(path, "record " + std::to_string(index) + " is damaged: remove the file, or give another --mqtt-spool", 0);
  }
  return {get<std::uint64_t>(in), get<std::uint64_t>(in + 8), get<std::int64_t>(in + 16), get<std::uint16_t>(in + 24)};
}

// `info` is the file's, once locked.
posix::UniqueFd open_locked(const std::string& path, int flags, struct stat& info) {
  posix::UniqueFd fd(::open(path.c_str(), flags | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) fail_at(path, "cannot open", errno);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw Failure(Exit::in_use, "spool " + path + " is in use by another adcmon: give each board its own --name "
                                  "or --mqtt-spool");
    }
    fail_at(path, "cannot lock", errno);
  }
  if (::fstat(fd.get(), &info) != 0) fail_at(path, "stat", errno);
  if (!S_ISREG(info.st_mode)) fail_at(path, "not a regular file", 0);
  return fd;
}

// Room on the disk for the whole ring now; a file system that cannot
// reserve (EOPNOTSUPP) is written as it goes.
void reserve(int fd, const std::string& path, std::uint64_t bytes) {
  const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes));
  if (error != 0 && error != EOPNOTSUPP && error != EINVAL) fail_at(path, "cannot reserve " + std::to_string(bytes) + " bytes", error);
}

}  // namespace

Spool Spool::open(const std::string& path, std::uint64_t bytes) {
  const std::uint64_t capacity = (bytes - header_bytes) / record_bytes;
  if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) fail_at(path, "cannot create its directory " + parent.string() + ": " + error.message(), 0);
  }
  struct stat info {};
  auto fd = open_locked(path, O_CREAT, info);

  Header old;
  if (info.st_size != 0) {
    unsigned char raw[header_bytes];
    if (static_cast<std::uint64_t>(info.st_size) < header_bytes) fail_at(path, "not an adcmon spool (too short)", 0);
    read_exact(fd.get(), path, 0, raw, sizeof raw);
    old = {get<std::uint64_t>(raw + 16), get<std::uint64_t>(raw + 24), get<std::uint64_t>(raw + 32)};
    if (std::memcmp(raw, magic, sizeof magic) != 0 || get<std::uint32_t>(raw + 8) != version ||
        get<std::uint32_t>(raw + 12) != record_bytes || get<std::uint32_t>(raw + 48) != checksum(raw, 48) ||
        old.capacity == 0 || old.tail < old.head || old.tail - old.head > old.capacity) {
      fail_at(path, "not an adcmon spool, or a damaged one: remove it, or give another --mqtt-spool", 0);
    }
  }

  if (info.st_size == 0 || old.capacity == capacity) {
    Spool spool(std::move(fd), path, capacity);
    spool.head_ = old.head;
    spool.tail_ = old.tail;
    reserve(spool.fd_.get(), path, header_bytes + capacity * record_bytes);
    spool.write_header();
    return spool;
  }

  // Another size: the kept readings move to a new file of the new size,
  // which then takes the old one's place. The lock moves with it; the old
  // file's lock is held until the rename is done.
  const std::string fresh = path + ".resize";
  std::filesystem::remove(fresh);
  struct stat fresh_info {};
  Spool spool(open_locked(fresh, O_CREAT | O_EXCL, fresh_info), path, capacity);
  reserve(spool.fd_.get(), fresh, header_bytes + capacity * record_bytes);
  const std::uint64_t kept = std::min(old.tail - old.head, capacity);
  unsigned char raw[record_bytes];
  for (std::uint64_t i = 0; i < kept; ++i) {
    read_exact(fd.get(), path, record_offset(old.head + i, old.capacity), raw, sizeof raw);
    decode_record(raw, path, old.head + i);
    spool.write_at(record_offset(i, capacity), raw, sizeof raw);
  }
  spool.tail_ = kept;
  spool.dropped_at_open_ = old.tail - old.head - kept;
  spool.write_header();
  if (::rename(fresh.c_str(), path.c_str()) != 0) fail_at(path, "cannot replace it with " + fresh, errno);
  return spool;
}

bool Spool::append(const SpoolRecord& record) {
  if (full()) return false;
  const auto at = pending_.size();
  pending_.resize(at + record_bytes);
  encode(record, pending_.data() + at);
  return true;
}

void Spool::flush() {
  std::size_t done = 0;
  while (done < pending_.size()) {
    // Up to the end of the ring, then from its start.
    const std::uint64_t index = tail_ + done / record_bytes;
    const std::uint64_t room = capacity_ - index % capacity_;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(room * record_bytes, pending_.size() - done));
    write_at(record_offset(index, capacity_), pending_.data() + done, piece);
    done += piece;
  }
  if (done == 0) return;
  tail_ += done / record_bytes;
  pending_.clear();
  write_header();
}

std::size_t Spool::read(std::uint64_t from, std::span<SpoolRecord> out) const {
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), tail_ > from ? tail_ - from : 0));
  unsigned char raw[64 * record_bytes];
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t index = from + done;
    const std::size_t piece = static_cast<std::size_t>(
        std::min<std::uint64_t>({std::uint64_t{count - done}, capacity_ - index % capacity_, std::uint64_t{sizeof raw / record_bytes}}));
    read_exact(fd_.get(), path_, record_offset(index, capacity_), raw, piece * record_bytes);
    for (std::size_t i = 0; i < piece; ++i) out[done + i] = decode_record(raw + i * record_bytes, path_, index + i);
    done += piece;
  }
  return count;
}

void Spool::release(std::uint64_t index) {
  if (index <= head_) return;
  head_ = std::min(index, tail_);
  write_header();
}

void Spool::write_at(std::uint64_t offset, const void* data, std::size_t size) const {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const auto n = ::pwrite(fd_.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write", errno);
    done += static_cast<std::size_t>(n);
  }
}

void Spool::write_header() const {
  unsigned char raw[header_bytes];
  encode(Header{capacity_, head_, tail_}, raw);
  write_at(0, raw, sizeof raw);
}

void Spool::fail(const std::string& what, int error) const { fail_at(path_, what, error); }

}  // namespace adcmon::mqtt
