#include "line_table.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "unique_fd.h"

namespace vboard::coverage {

namespace {

// Thumb instructions are two bytes at least: a row of no length covers that much.
constexpr std::uint32_t min_instruction = 2;

struct DwarfDeleter {
  void operator()(Dwarf* dwarf) const { dwarf_end(dwarf); }
};

std::string dwarf_error() { return dwarf_errmsg(-1); }

}  // namespace

std::size_t LineTable::file_index(const std::string& name) {
  const auto it = std::find(files_.begin(), files_.end(), name);
  if (it != files_.end()) return static_cast<std::size_t>(it - files_.begin());
  files_.push_back(name);
  return files_.size() - 1;
}

LineTable LineTable::read(const std::filesystem::path& image) {
  const posix::UniqueFd file(::open(image.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) throw std::runtime_error(image.string() + ": cannot open");
  const std::unique_ptr<Dwarf, DwarfDeleter> dwarf(dwarf_begin(file.get(), DWARF_C_READ));
  if (!dwarf) throw NoLineInfo(image.string() + ": no DWARF debugging information (" + dwarf_error() + ")");

  LineTable table;
  Dwarf_CU* cu = nullptr;
  Dwarf_Die cu_die;
  Dwarf_Half version = 0;
  std::uint8_t unit_type = 0;
  while (dwarf_get_units(dwarf.get(), cu, &cu, &version, &unit_type, &cu_die, nullptr) == 0) {
    Dwarf_Lines* lines = nullptr;
    std::size_t count = 0;
    if (dwarf_getsrclines(&cu_die, &lines, &count) != 0) continue;  // a unit without a line program
    for (std::size_t i = 0; i < count; ++i) {
      Dwarf_Line* row = dwarf_onesrcline(lines, i);
      bool end_of_sequence = false;
      Dwarf_Addr address = 0;
      int line = 0;
      if (dwarf_lineendsequence(row, &end_of_sequence) != 0 || end_of_sequence) continue;
      if (dwarf_lineaddr(row, &address) != 0 || dwarf_lineno(row, &line) != 0 || line <= 0) continue;
      const char* source = dwarf_linesrc(row, nullptr, nullptr);
      if (source == nullptr) continue;
      Dwarf_Addr end = address;
      if (i + 1 < count) dwarf_lineaddr(dwarf_onesrcline(lines, i + 1), &end);
      const auto start = static_cast<std::uint32_t>(address);
      table.ranges_.push_back({start, std::max(static_cast<std::uint32_t>(end), start + min_instruction),
                               table.file_index(source), static_cast<unsigned>(line)});
    }

    // Functions with code of their own: an out-of-line body has an entry address.
    const auto visit = [](Dwarf_Die* die, void* user) -> int {
      auto& t = *static_cast<LineTable*>(user);
      Dwarf_Addr entry = 0;
      int line = 0;
      if (dwarf_entrypc(die, &entry) != 0 || dwarf_decl_line(die, &line) != 0) return DWARF_CB_OK;
      const char* declared_in = dwarf_decl_file(die);
      Dwarf_Attribute attribute;
      const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attribute));
      if (name == nullptr) name = dwarf_diename(die);
      if (declared_in == nullptr || name == nullptr) return DWARF_CB_OK;
      t.functions_.push_back({name, t.file_index(declared_in), static_cast<unsigned>(line), static_cast<std::uint32_t>(entry)});
      return DWARF_CB_OK;
    };
    dwarf_getfuncs(&cu_die, visit, &table, 0);
  }
  if (table.ranges_.empty()) throw NoLineInfo(image.string() + ": no DWARF line table (built without -g?)");
  return table;
}

}  // namespace vboard::coverage
