/*
 * Reads and writes zero-terminated text in fixed-size byte fields; returned views point into the
 * caller's bytes and own nothing.
 */
#include "convert/text_field.h"

#include <algorithm>
#include <cstring>

std::string_view RecordText(std::span<const std::uint8_t> record, std::size_t offset) {
  if (offset >= record.size()) return {};
  const auto rest = record.subspan(offset);
  // Without a zero byte, the text runs to the record's end.
  const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
  return {reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(end - rest.begin())};
}

void CopyToField(std::span<std::uint8_t> field, std::optional<std::string_view> source) {
  if (field.empty()) return;
  // No source clears the whole field, while empty text writes only the first byte.
  if (!source) {
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    return;
  }
  std::string_view text = *source;
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  // Reserves the terminator's byte: an 8-byte field holds at most 7 characters, and longer text is
  // cut.
  const std::size_t count = std::min(text.size(), field.size() - 1);
  if (count > 0) std::memcpy(field.data(), text.data(), count);
  field[count] = 0;
}

namespace {
bool IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

// All-blank text ends up empty in the first loop.
std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  return text;
}
