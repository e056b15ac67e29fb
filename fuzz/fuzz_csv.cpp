// The korvel tool's CSV reader over arbitrary bytes: it either reads rows or reports a
// malformed one, and what it read, written again and read back, gives the same cells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "tools/csv.h"
// The reader lives in the tool, not in the engine library.
#include "tools/csv.cpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel::tools;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  TCsvReader reader(in);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> cells;
  std::uint64_t lastLine = 0;
  try {
    while (reader.ReadRow(cells)) {
      if (reader.RowLine() <= lastLine && !rows.empty()) std::abort();
      lastLine = reader.RowLine();
      rows.push_back(cells);
    }
  } catch (const ECsvError& error) {
    if (error.Line == 0) std::abort();
  }
  std::ostringstream out;
  TCsvWriter writer(out);
  for (const auto& row : rows) writer.WriteRow(row);
  std::istringstream again(out.str());
  TCsvReader reread(again);
  for (const auto& row : rows) {
    if (!reread.ReadRow(cells) || cells != row) std::abort();
  }
  if (reread.ReadRow(cells)) std::abort();
  return 0;
}
