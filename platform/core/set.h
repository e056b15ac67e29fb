#pragma once
// A set of enumeration values, as the framework's option sets (filter options, index options,
// component state) are kept.

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace korvel::platform {

//! REQUIRES: every value of E lies in 0 .. 63.
template <class E>
class TSet {
  static_assert(std::is_enum_v<E>);

public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> items) {
    for (E item : items) Bits_ |= Bit(item);
  }

  constexpr bool Contains(E item) const { return (Bits_ & Bit(item)) != 0; }
  constexpr bool Empty() const { return Bits_ == 0; }
  constexpr TSet& Include(E item) { Bits_ |= Bit(item); return *this; }
  constexpr TSet& Exclude(E item) { Bits_ &= ~Bit(item); return *this; }
  //! Includes or excludes `item`.
  constexpr TSet& Set(E item, bool on) { return on ? Include(item) : Exclude(item); }

  constexpr std::uint64_t Bits() const { return Bits_; }
  constexpr bool operator==(const TSet&) const = default;
  constexpr TSet operator|(TSet other) const { TSet r; r.Bits_ = Bits_ | other.Bits_; return r; }
  constexpr TSet operator&(TSet other) const { TSet r; r.Bits_ = Bits_ & other.Bits_; return r; }

private:
  static constexpr std::uint64_t Bit(E item) {
    return std::uint64_t{1} << static_cast<unsigned>(item);
  }
  std::uint64_t Bits_ = 0;
};

}  // namespace korvel::platform
