// A minimal debugger on the GDB remote protocol over loopback, written from
// the protocol's rules (its own framing, not the server's): the server's
// tests and its flood benchmark talk to the server through it. Every wait
// gives up after `limit`, only as a safety net.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace test_support {

// "$payload#cs" with the payload's checksum.
std::string with_checksum(std::string_view payload);

class GdbClient {
 public:
  // Connects to 127.0.0.1:`port`, with TCP_NODELAY as GDB has; throws if it cannot.
  explicit GdbClient(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(30));

  void close() { socket_.reset(); }
  // Closes with a reset instead of an orderly end, as a crashed debugger's kernel does.
  void reset();

  // All of `bytes`, unframed; throws if the connection takes them no more.
  void send_raw(std::string_view bytes);
  // MiB of `fill`, in 64 KiB writes.
  void flood(std::size_t mib, char fill);
  // Sends noise, never a '$', until the server closes the connection or
  // `limit` passes; whether it closed it.
  bool flood_until_closed(std::chrono::seconds limit);
  // Whether the server closes the connection, whatever else it sends first.
  bool hung_up();

  // The next byte, or '\0' if none came (the connection ended, or the limit passed).
  char byte();
  // One packet from the server, acknowledged if acks are on; "<got X>" for
  // what came instead of a '$', "<bad checksum FRAME>" for a wrong checksum.
  std::string receive();
  // Sends a packet and takes the server's acknowledgement if acks are on
  // (throws if another byte comes).
  void send(std::string_view payload);
  std::string exchange(std::string_view payload) {
    send(payload);
    return receive();
  }
  // Reads until `text` has come and drops what came up to its end; throws
  // if the connection ends or the limit passes first.
  void expect(std::string_view text);

  bool acks = true;

 private:
  bool fill();  // more input; false if none came

  posix::UniqueFd socket_;
  std::chrono::milliseconds limit_;
  std::string input_;
  std::size_t pos_ = 0;
};

}  // namespace test_support
