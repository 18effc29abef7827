/*
 * Keeps header fields in a vector in the order they were added and answers look-ups by walking it
 * from the front, comparing names without regard to ASCII case. get and getAll hand out views into
 * the stored strings, so a caller must not hold them across a change to the list. tokens and
 * hasToken split values at commas in the same way, one building strings, the other only comparing.
 */
#include "net/header_list.h"

#include <algorithm>

namespace lumora::net {

namespace {

// Folds A to Z only and ignores the locale; other bytes, including non-ASCII ones, must match
// exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

void HeaderList::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void HeaderList::set(std::string name, std::string value) {
  // Removing comes first, or the new field would be removed as well. The replacement lands at the
  // end of the list, not in the old field's place.
  remove(name);
  add(std::move(name), std::move(value));
}

std::size_t HeaderList::remove(std::string_view name) {
  auto before = entries_.size();
  std::erase_if(entries_, [&](const Entry& entry) { return equalsIgnoringCase(entry.first, name); });
  return before - entries_.size();
}

bool HeaderList::contains(std::string_view name) const { return get(name).has_value(); }

std::optional<std::string_view> HeaderList::get(std::string_view name) const {
  for (const auto& entry : entries_) {
    if (equalsIgnoringCase(entry.first, name)) return std::string_view(entry.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderList::getAll(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& entry : entries_) {
    if (equalsIgnoringCase(entry.first, name)) values.emplace_back(entry.second);
  }
  return values;
}

std::size_t HeaderList::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [&](const Entry& entry) { return equalsIgnoringCase(entry.first, name); }));
}

std::vector<std::string> HeaderList::tokens(std::string_view name) const {
  std::vector<std::string> result;
  for (auto value : getAll(name)) {
    // For "a, ,b" the pieces are "a", a blank one that trims to nothing and is skipped, and "b".
    // Without a comma, substr takes the whole rest and the loop ends.
    while (!value.empty()) {
      auto comma = value.find(',');
      auto piece = trimOws(value.substr(0, comma));
      if (!piece.empty()) result.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return result;
}

bool HeaderList::hasToken(std::string_view name, std::string_view token) const {
  // Asked several times per request, so no allocation here.
  for (const auto& entry : entries_) {
    if (!equalsIgnoringCase(entry.first, name)) continue;
    std::string_view value = entry.second;
    while (!value.empty()) {
      auto comma = value.find(',');
      if (equalsIgnoringCase(trimOws(value.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace lumora::net
