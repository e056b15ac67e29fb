#pragma once
// A bit set over record numbers 1..Size (record r is bit r - 1), in 32-bit words, least
// significant bit first. Filters, views and the record locks of a shared table use it.
//
// A bitmap with few bits set (the records of a key search in a large table) keeps their record
// numbers instead of the words, and one with every bit set keeps nothing at all: the view of a
// point query then costs what its records cost, not a pass over every slot of the table. The
// words are made the first time an operation needs them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel::storage {

class TRecordsBitmap {
public:
  TRecordsBitmap() = default;
  explicit TRecordsBitmap(std::uint32_t size) { SetSize(size); }

  //! Keeps the bits of records that stay inside; new records are clear.
  void SetSize(std::uint32_t size);
  std::uint32_t Size() const { return Size_; }

  //! False for records outside 1..Size.
  bool Test(std::uint32_t record) const;
  //! Grows the bitmap when the record lies beyond Size.
  void Include(std::uint32_t record);
  void Exclude(std::uint32_t record);

  //! Set bits among 1..Size.
  std::uint32_t CountSet() const;
  //! Set bits among 1..record - 1.
  std::uint32_t CountBefore(std::uint32_t record) const;
  //! Records set from `from` up to, not including, `to`.
  std::uint32_t CountBetween(std::uint32_t from, std::uint32_t to) const;
  //! Moves `count` set bits after (before) `record`, adding (subtracting) each move to
  //! `ordinal`; false, with `record` and `ordinal` left at the last set bit reached, when
  //! they run out. Start from 0 (FindNext) or Size + 1 (FindPrev) to find the first (last).
  bool FindNext(std::uint32_t& record, std::uint32_t count, std::uint32_t& ordinal) const;
  bool FindPrev(std::uint32_t& record, std::uint32_t count, std::uint32_t& ordinal) const;

  //! The operands must have the same size; the result keeps this bitmap's size.
  void IntersectWith(const TRecordsBitmap& other);
  void UnionWith(const TRecordsBitmap& other);
  //! Inverts all words; bits beyond Size stay clear so that counts remain right.
  void Invert();
  void ClearAll();
  void SetAll();
  void Assign(const TRecordsBitmap& other);
  //! This bitmap := a ∩ b, with a's size.
  void AssignIntersection(const TRecordsBitmap& a, const TRecordsBitmap& b);
  //! The work an operation over this bitmap costs, in words: a listed record counts as one.
  std::size_t SpanWords() const;

private:
  //! Words: every bit in Words. Listed: the set records in Records, nothing else set. Full:
  //! every record 1..Size set.
  enum class TForm : std::uint8_t { Words, Listed, Full };

  void ClearTail();
  //! Into the words form, with the same bits.
  void MakeWords();
  //! Sorts the listed records and drops repeats (Include appends).
  void Normalise() const;
  //! Into words once the list stops being the smaller of the two.
  void LimitList();
  std::uint32_t NextSet(std::uint32_t fromBit) const;  // first set bit index >= fromBit, or Size
  std::int64_t PrevSet(std::int64_t fromBit) const;    // last set bit index <= fromBit, or -1

  std::uint32_t Size_ = 0;
  TForm Form_ = TForm::Listed;
  std::vector<std::uint32_t> Words;
  //! The set records of the listed form; sorted and without repeats when Sorted_.
  mutable std::vector<std::uint32_t> Records;
  mutable bool Sorted_ = true;
  //! While not Sorted_: how many records at the front of Records are sorted and unique.
  mutable std::size_t SortedCount_ = 0;
};

//! The process-wide pool of released bitmaps (at most 64); a taken bitmap is cleared.
class TRecordsBitmapStack {
public:
  static std::unique_ptr<TRecordsBitmap> Take(std::uint32_t size);
  static void Give(std::unique_ptr<TRecordsBitmap> bitmap);
};

}  // namespace korvel::storage
