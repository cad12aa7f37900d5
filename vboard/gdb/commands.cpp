// The RSP commands: each packet a debugger sends, turned into calls on the target.
#include "commands.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "target_description.h"
#include "protocol.h"
#include "server.h"

namespace vboard::gdb {

namespace {

constexpr std::string_view supported = "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+";
static_assert(packet_size == 0x4000, "the PacketSize qSupported advertises");

std::string_view stop_reply(StopCause cause) {
  switch (cause) {
    case StopCause::breakpoint:
    case StopCause::step: return "T05";
    case StopCause::interrupted: return "S02";
    case StopCause::fault: return "S0B";
    case StopCause::exited: return "W00";
  }
  return "S05";
}

}  // namespace

Commands::Commands(Target& target, std::function<bool()> interrupt_requested)
    : target_(target), interrupt_requested_(std::move(interrupt_requested)) {}

Commands::~Commands() {
  for (const auto address : breakpoints_) target_.remove_breakpoint(address);
}

Commands::Reply Commands::handle(std::string_view packet) {
  if (packet.empty()) return {};
  const std::string_view args = packet.substr(1);
  switch (packet.front()) {
    case '?': return {"S05"};
    case 'g': return {read_registers()};
    case 'G': return {write_registers(args)};
    case 'p': return {read_register(args)};
    case 'P': return {write_register(args)};
    case 'm': return {read_memory(args)};
    case 'M': return {write_memory(args, false)};
    case 'X': return {write_memory(args, true)};
    case 'Z':
    case 'z': return {breakpoint(packet.front() == 'Z', args)};
    case 'c':
    case 'C':
    case 's':
    case 'S': return run(packet);
    case 'k': return {"OK", Effect::kill};
    case 'D': return {"OK", Effect::detach};
    case 'H':
    case 'T': return {"OK"};  // one thread, always alive
    case 'q': return {query(packet)};
    case 'Q':
      if (packet == "QStartNoAckMode") return {"OK", Effect::stop_acks};
      return {};
    default: return {};
  }
}

std::string Commands::read_registers() {
  std::string text;
  for (unsigned i = 0; i < register_count; ++i) text += protocol::register_hex(target_.read_register(i));
  return text;
}

std::string Commands::write_registers(std::string_view args) {
  if (args.size() != 8 * register_count) return "E01";
  std::uint32_t values[register_count];
  for (unsigned i = 0; i < register_count; ++i) {
    const auto value = protocol::parse_register_hex(args.substr(8 * i, 8));
    if (!value) return "E01";
    values[i] = *value;
  }
  for (unsigned i = 0; i < register_count; ++i) target_.write_register(i, values[i]);
  return "OK";
}

std::string Commands::read_register(std::string_view args) {
  const auto index = protocol::parse_number(args);
  if (!index || *index >= register_count) return "E01";
  return protocol::register_hex(target_.read_register(*index));
}

std::string Commands::write_register(std::string_view args) {
  const auto equals = args.find('=');
  if (equals == std::string_view::npos) return "E01";
  const auto index = protocol::parse_number(args.substr(0, equals));
  const auto value = protocol::parse_register_hex(args.substr(equals + 1));
  if (!index || *index >= register_count || !value) return "E01";
  target_.write_register(*index, *value);
  return "OK";
}

std::string Commands::read_memory(std::string_view args) {
  const auto range = protocol::parse_range(args, false);
  if (!range) return "E01";
  // A shorter reply than asked for is allowed; GDB asks again for the rest.
  std::vector<std::uint8_t> bytes(std::min<std::size_t>(range->length, packet_size / 2 - 8));
  if (!target_.read_memory(range->address, bytes)) return "E01";
  return protocol::to_hex(bytes);
}

std::string Commands::write_memory(std::string_view args, bool binary) {
  const auto range = protocol::parse_range(args, true);
  if (!range) return "E01";
  std::vector<std::uint8_t> bytes;
  if (binary) {
    const auto plain = protocol::unescape_binary(range->data);
    if (!plain) return "E01";
    bytes.assign(plain->begin(), plain->end());
  } else {
    auto decoded = protocol::from_hex(range->data);
    if (!decoded) return "E01";
    bytes = std::move(*decoded);
  }
  if (bytes.size() != range->length) return "E01";
  if (bytes.empty()) return "OK";  // GDB's probe for X
  return target_.write_memory(range->address, bytes) ? "OK" : "E01";
}

std::string Commands::breakpoint(bool insert, std::string_view args) {
  // type,address,kind; only software breakpoints (type 0).
  if (!args.starts_with("0,")) return {};
  const auto range = protocol::parse_range(args.substr(2), false);
  if (!range || (range->length != 2 && range->length != 4)) return "E01";
  if (insert) {
    if (!target_.insert_breakpoint(range->address)) return "E01";
    breakpoints_.insert(range->address);
    return "OK";
  }
  if (!target_.remove_breakpoint(range->address)) return "E01";
  breakpoints_.erase(range->address);
  return "OK";
}

// c[addr], s[addr], Csig[;addr], Ssig[;addr]; the signal is not delivered.
Commands::Reply Commands::run(std::string_view packet) {
  const char kind = packet.front();
  std::string_view address = packet.substr(1);
  if (kind == 'C' || kind == 'S') {
    const auto semicolon = address.find(';');
    address = semicolon == std::string_view::npos ? std::string_view{} : address.substr(semicolon + 1);
  }
  if (!address.empty()) {
    const auto pc = protocol::parse_number(address);
    if (!pc) return {"E01"};
    target_.write_register(15, *pc);
  }
  const StopCause cause = kind == 'c' || kind == 'C' ? target_.resume(interrupt_requested_) : target_.step();
  return {std::string(stop_reply(cause)), Effect::none, cause};
}

std::string Commands::query(std::string_view packet) {
  if (packet.starts_with("qSupported")) return std::string(supported);
  if (packet == "qAttached") return "1";
  if (packet == "qfThreadInfo") return "m1";
  if (packet == "qsThreadInfo") return "l";
  if (packet == "qC") return "QC1";
  if (packet == "qOffsets") return "Text=0;Data=0;Bss=0";
  constexpr std::string_view read_features = "qXfer:features:read:";
  if (packet.starts_with(read_features)) return features::read(packet.substr(read_features.size()));
  return {};
}

}  // namespace vboard::gdb
