#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestro {

// How a field shows in a record's log dump: in full, or masked because it is a secret.
enum class Mask {
  none,
  whole,    // the value is replaced by the mask text
  idEntry,  // a map whose "id" entry (the refresh token id) is replaced by the mask text
};

// One field of a record: its JSON key, its name as log dumps show it, and the member.
template <class Record, class Member>
struct Field {
  std::string_view key;
  std::string_view name;
  Member Record::*member;
  Mask mask = Mask::none;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
  return {key, key, member, Mask::none};
}

// A field whose JSON key differs from its name (`_id` is "id", `_description` is "description").
template <class Record, class Member>
constexpr Field<Record, Member> renamedField(std::string_view key, std::string_view name,
                                             Member Record::*member) {
  return {key, name, member, Mask::none};
}

template <class Record, class Member>
constexpr Field<Record, Member> secretField(std::string_view key, Member Record::*member,
                                            Mask mask = Mask::whole) {
  return {key, key, member, mask};
}

// Enumerations written as raw texts. Specialise EnumCases<E> with `static constexpr std::array
// <EnumCase<E>, N> all`.
template <class E>
struct EnumCase {
  E value;
  std::string_view name;  // case name, as log dumps show it
  std::string_view raw;   // raw text, as JSON carries it
};

template <class E>
struct EnumCases;

template <class E>
constexpr std::string_view rawValue(E value) {
  for (const auto& c : EnumCases<E>::all)
    if (c.value == value) return c.raw;
  return {};
}

template <class E>
constexpr std::string_view caseName(E value) {
  for (const auto& c : EnumCases<E>::all)
    if (c.value == value) return c.name;
  return {};
}

// Exact raw text, letter case included; any other text gives no value.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
  for (const auto& c : EnumCases<E>::all)
    if (c.raw == raw) return c.value;
  return std::nullopt;
}

}  // namespace kestro
