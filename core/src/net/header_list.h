#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumora::net {

// Case-insensitive ASCII comparison, as header names and tokens are compared.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The fields of a message head in wire order. Names keep their spelling; look-ups ignore
// case. Repeated fields stay separate entries so they are forwarded as received.
class HeaderList {
 public:
  using Entry = std::pair<std::string, std::string>;

  void add(std::string name, std::string value);
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  // Removes every field of that name; returns how many went.
  std::size_t remove(std::string_view name);
  // Removes, in one pass, every field whose name the predicate accepts.
  template <typename Predicate>
  std::size_t removeIf(Predicate predicate) {
    return std::erase_if(entries_, [&](const Entry& entry) { return predicate(std::string_view(entry.first)); });
  }

  bool contains(std::string_view name) const;
  // The first field of that name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> getAll(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  // Whether a comma-separated field of that name lists the token (case-insensitive).
  bool hasToken(std::string_view name, std::string_view token) const;
  // Every comma-separated token of every field of that name, trimmed and in order.
  std::vector<std::string> tokens(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }
  // Room for `count` fields, so adding several grows the list once.
  void reserve(std::size_t count) { entries_.reserve(count); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace lumora::net
