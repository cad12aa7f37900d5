// --mqtt: the port's readings to a broker. The port's loop puts each reading
// in the spool, a file, as it writes the CSV, and never waits for the
// network; a thread of the publisher's own publishes them from there in
// batches, QoS 1, letting each go only once the broker has acknowledged it. While
// the broker is away the spool fills, up to its size, and empties in order
// when it is back; readings that find it full are counted, said once, and
// published in the retained status. What is still in the spool at the end
// is sent by the next run on the same spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials.h"
#include "exit_codes.h"
#include "telemetry.h"
#include "unique_fd.h"
#include "url.h"

namespace adcmon::mqtt {

struct PublisherOptions {
  BrokerUrl url;
  std::string ca_file;
  std::optional<Credentials> credentials;
  std::string board;
  std::string device;
  std::string spool_path;
  std::uint64_t spool_bytes = 64ull << 20;
  std::size_t batch = 100;                    // readings a message at most
  std::chrono::milliseconds interval{500};   // the longest a reading waits for its batch
};

class Publisher {
 public:
  // Opens the spool and starts the thread; the broker is reached from
  // there. Throws Failure (the spool's, a bad CA file).
  Publisher(const PublisherOptions& options, Telemetry& telemetry);
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // The port's loop: a reading, then the readings of one read of the port
  // to the file (Failure(Exit::output_error) when the spool cannot be written).
  void add(std::uint64_t seq, std::chrono::system_clock::time_point time, std::uint16_t value);
  void flush();

  // Readable when there are notes to print or a failure: the port's loop polls it.
  int wake_fd() const;
  // Lines for stderr, in order; and the failure that ends the run, if any.
  std::vector<std::string> take_notes();
  std::optional<Failure> failure() const;

  struct Summary {
    std::uint64_t published = 0;  // acknowledged by the broker
    std::uint64_t left = 0;       // still in the spool
    std::uint64_t lost = 0;       // no room in the spool
    std::string spool;
  };
  // Sends what it can within about half a second, says goodbye, and stops.
  Summary finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace adcmon::mqtt
