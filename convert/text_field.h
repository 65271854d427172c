// Text fields of the table records: fixed-size, zero-terminated, single-byte
// text. An old field that holds no terminator runs on into the bytes behind
// it (as the old application read it), but never beyond the end of the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The zero-terminated text that starts at `offset` of `record`; it ends at the
// first zero byte or at the end of the record. Empty when `offset` lies at or
// beyond the end.
std::string_view RecordText(std::span<const std::uint8_t> record, std::size_t offset);

// Copies `source` into the `field.size()`-byte field: at most size - 1
// characters of it (up to its first zero byte), then one zero byte; bytes
// after that zero are left as they are. With no source all bytes become zero.
// An empty field is left alone.
void CopyToField(std::span<std::uint8_t> field, std::optional<std::string_view> source);

// Removes white space (space, tab, line feed, vertical tab, form feed,
// carriage return) first from the end, then from the start.
std::string_view TrimWhiteSpace(std::string_view text);
