#pragma once
// CSV as RFC 4180 has it: cells separated by commas, rows ended by CRLF, a cell that holds a
// comma, a quote, CR or LF enclosed in quotes with each quote doubled. The reader also takes
// rows ended by a bare LF or CR, skips a UTF-8 byte order mark and blank lines, and counts
// physical lines so that errors can name the line a row began on.

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::tools {

//! The cell as written: quoted only when it must be.
std::string CsvCell(std::string_view text);

class TCsvWriter {
public:
  explicit TCsvWriter(std::ostream& out) : Out(out) {}

  //! One row; a missing value is an empty cell (a row of one empty cell is written as "").
  void WriteRow(const std::vector<std::optional<std::string>>& cells);
  void WriteRow(const std::vector<std::string>& cells);

private:
  //! Ends the row in Line and writes it.
  void EndRow(std::size_t cellCount);

  std::ostream& Out;
  std::string Line;
};

//! A row the reader cannot take apart; Line is where the row began.
class ECsvError : public std::runtime_error {
public:
  ECsvError(std::uint64_t line, const std::string& message) : std::runtime_error(message), Line(line) {}
  std::uint64_t Line;
};

class TCsvReader {
public:
  explicit TCsvReader(std::istream& in) : In(*in.rdbuf()) {}

  //! The next row's cells; false at the end of the input. Throws ECsvError for a malformed row.
  bool ReadRow(std::vector<std::string>& cells);
  //! The line (1 for the first) on which the row read last began.
  std::uint64_t RowLine() const { return RowStart; }

private:
  int Next();
  //! After a CR: swallows the LF of a CRLF.
  void EndOfLine(int c);

  std::streambuf& In;
  std::uint64_t Line = 1;
  std::uint64_t RowStart = 0;
  bool Started = false;
};

}  // namespace korvel::tools
