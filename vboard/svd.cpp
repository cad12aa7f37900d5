#include "svd.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

namespace vboard {

namespace {

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// SVD names are C identifiers: "GPIOA AHB" becomes GPIOA_AHB.
std::string identifier(std::string_view name) {
  std::string out;
  for (const char c : name) out += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
  return out;
}

const char* access_text(RegisterAccess access) {
  switch (access) {
    case RegisterAccess::read_only: return "read-only";
    case RegisterAccess::write_only: return "write-only";
    default: return "read-write";
  }
}

struct Mapped {
  const Peripheral* model;
  std::uint32_t base;  // of offset 0
  std::vector<std::pair<std::uint32_t, std::uint32_t>> windows;  // offset, size the bus gives it
};

// The models in the order the bus took them, each with its regions.
std::vector<Mapped> mapped_models(const Bus& bus) {
  std::vector<Mapped> models;
  for (const auto& region : bus.regions()) {
    const std::uint32_t base = region.base - region.first_offset;
    auto it = std::find_if(models.begin(), models.end(),
                           [&](const Mapped& m) { return m.model == region.model && m.base == base; });
    if (it == models.end()) it = models.insert(models.end(), Mapped{region.model, base, {}});
    it->windows.emplace_back(region.first_offset, region.size);
  }
  return models;
}

bool inside(const Mapped& m, std::uint32_t offset) {
  return std::any_of(m.windows.begin(), m.windows.end(),
                     [offset](const auto& w) { return offset >= w.first && offset - w.first < w.second; });
}

void add_register(std::string& out, const Register& r, const std::string& peripheral) {
  out += "        <register>\n";
  out += "          <name>" + std::string(r.name) + "</name>\n";
  out += "          <description>" + std::string(r.name) + " of " + peripheral + "</description>\n";
  out += "          <addressOffset>" + hex32(r.offset) + "</addressOffset>\n";
  out += "          <size>32</size>\n";
  out += std::string("          <access>") + access_text(access_of(r)) + "</access>\n";
  out += "          <resetValue>" + hex32(r.reset) + "</resetValue>\n";
  out += "          <resetMask>0xFFFFFFFF</resetMask>\n";
  // A debugger must not read it on its own: the read changes the model.
  if (r.read_takes) out += "          <readAction>modify</readAction>\n";
  out += "        </register>\n";
}

}  // namespace

std::string svd_document(const Board& board) {
  const auto models = mapped_models(board.bus());
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<device schemaVersion=\"1.3\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
      "  <name>TM4C123GH6PM</name>\n"
      "  <version>vboard</version>\n"
      "  <description>The registers the virtual board models, from its models' tables</description>\n"
      "  <cpu>\n"
      "    <name>CM4</name>\n"
      "    <revision>r0p1</revision>\n"
      "    <endian>little</endian>\n"
      "    <mpuPresent>true</mpuPresent>\n"
      "    <fpuPresent>true</fpuPresent>\n"
      "    <nvicPrioBits>3</nvicPrioBits>\n"
      "    <vendorSystickConfig>false</vendorSystickConfig>\n"
      "  </cpu>\n"
      "  <addressUnitBits>8</addressUnitBits>\n"
      "  <width>32</width>\n"
      "  <size>32</size>\n"
      "  <resetValue>0x00000000</resetValue>\n"
      "  <resetMask>0xFFFFFFFF</resetMask>\n"
      "  <peripherals>\n";
  std::map<const Peripheral*, std::string> first_name;
  for (const auto& m : models) {
    const auto* source = m.model->registers_of() != nullptr ? m.model->registers_of() : m.model;
    auto registers = source->registers();
    std::erase_if(registers, [&](const Register& r) { return !inside(m, r.offset); });
    if (registers.empty()) continue;  // a module the board does not model
    std::sort(registers.begin(), registers.end(), [](const Register& a, const Register& b) { return a.offset < b.offset; });
    const std::string name = identifier(m.model->name());
    const auto first = first_name.find(source);
    if (first != first_name.end()) {
      out += "    <peripheral derivedFrom=\"" + first->second + "\">\n";
      out += "      <name>" + name + "</name>\n";
      out += "      <baseAddress>" + hex32(m.base) + "</baseAddress>\n";
      out += "    </peripheral>\n";
      continue;
    }
    first_name.emplace(source, name);
    const std::uint32_t low = registers.front().offset;
    const std::uint32_t high = registers.back().offset + 4;
    out += "    <peripheral>\n";
    out += "      <name>" + name + "</name>\n";
    out += "      <baseAddress>" + hex32(m.base) + "</baseAddress>\n";
    out += "      <addressBlock>\n";
    out += "        <offset>" + hex32(low) + "</offset>\n";
    out += "        <size>" + hex32(high - low) + "</size>\n";
    out += "        <usage>registers</usage>\n";
    out += "      </addressBlock>\n";
    out += "      <registers>\n";
    for (const auto& r : registers) add_register(out, r, name);
    out += "      </registers>\n";
    out += "    </peripheral>\n";
  }
  out += "  </peripherals>\n</device>\n";
  return out;
}

}  // namespace vboard
