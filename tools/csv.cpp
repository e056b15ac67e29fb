#include "tools/csv.h"

namespace korvel::tools {

std::string CsvCell(std::string_view text) {
  // A cell that starts with a byte order mark is quoted: at the start of a file the reader
  // would take the mark for the file's own and drop it.
  const bool startsWithMark = text.starts_with("\xEF\xBB\xBF");
  if (!startsWithMark && text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted;
  quoted.reserve(text.size() + 8);
  quoted += '"';
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

void TCsvWriter::WriteRow(const std::vector<std::optional<std::string>>& cells) {
  Line.clear();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) Line += ',';
    if (cells[i]) Line += CsvCell(*cells[i]);
  }
  EndRow(cells.size());
}

void TCsvWriter::WriteRow(const std::vector<std::string>& cells) {
  Line.clear();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) Line += ',';
    Line += CsvCell(cells[i]);
  }
  EndRow(cells.size());
}

void TCsvWriter::EndRow(std::size_t cellCount) {
  if (Line.empty() && cellCount == 1) Line = "\"\"";  // not a blank line, which readers skip
  Line += "\r\n";
  Out.write(Line.data(), std::streamsize(Line.size()));
}

int TCsvReader::Next() {
  const int c = In.sbumpc();
  if (c == '\n') ++Line;
  return c;
}

void TCsvReader::EndOfLine(int c) {
  if (c != '\r') return;
  // A CR alone ends a line too; the LF of a CRLF was already counted as this line's end.
  if (In.sgetc() == '\n')
    In.sbumpc();
  ++Line;
}

bool TCsvReader::ReadRow(std::vector<std::string>& cells) {
  constexpr int eof = std::char_traits<char>::eof();
  if (!Started) {
    Started = true;
    if (In.sgetc() == 0xEF) {
      const std::string bom = "\xEF\xBB\xBF";
      std::string head;
      for (int i = 0; i < 3 && In.sgetc() == static_cast<unsigned char>(bom[head.size()]); ++i)
        head += char(In.sbumpc());
      if (head != bom)
        for (auto it = head.rbegin(); it != head.rend(); ++it) In.sputbackc(*it);
    }
  }
  for (;;) {
    cells.clear();
    RowStart = Line;
    int c = Next();
    if (c == eof) return false;
    if (c == '\r' || c == '\n') {  // a blank line
      EndOfLine(c);
      continue;
    }
    std::string cell;
    for (;;) {
      if (c == '"') {
        if (!cell.empty()) throw ECsvError(RowStart, "a quote inside a cell that does not begin with one");
        for (;;) {
          c = Next();
          if (c == eof) throw ECsvError(RowStart, "a quoted cell is not closed");
          if (c == '"') {
            if (In.sgetc() != '"') break;
            In.sbumpc();
          } else if (c == '\r' && In.sgetc() != '\n') {
            ++Line;  // a bare CR inside the quotes still starts a new line
          }
          cell += char(c);
        }
        c = Next();
        if (c != ',' && c != '\r' && c != '\n' && c != eof)
          throw ECsvError(RowStart, "text after the closing quote of a cell");
      } else {
        while (c != ',' && c != '\r' && c != '\n' && c != eof) {
          if (c == '"') throw ECsvError(RowStart, "a quote inside a cell that does not begin with one");
          cell += char(c);
          c = Next();
        }
      }
      cells.push_back(std::move(cell));
      cell.clear();
      if (c == ',') {
        c = Next();
        continue;
      }
      EndOfLine(c);
      return true;
    }
  }
}

}  // namespace korvel::tools
