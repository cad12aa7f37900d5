// --from-mqtt: a board's readings from the broker instead of a port, for the
// same page (--web) and the same one value a line on stdout, so that a lab's
// boards can be watched from anywhere that reaches the broker.
#pragma once

namespace adcmon {
struct Options;
}

namespace adcmon::mqtt {

// Returns the exit code; throws Failure.
int run_remote(const Options& options);

}  // namespace adcmon::mqtt
