// Little-endian load and store helpers: the one place where integers meet
// on-disk bytes. Every file format of the engine is little-endian whatever the
// host; nothing else may memcpy an integer or a struct onto file bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace le {

inline std::uint8_t Load8(const std::uint8_t* p) { return p[0]; }

inline std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

inline std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t Load64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Load32(p)) | (static_cast<std::uint64_t>(Load32(p + 4)) << 32);
}

inline void Store8(std::uint8_t* p, std::uint8_t v) { p[0] = v; }

inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline void Store64(std::uint8_t* p, std::uint64_t v) {
  Store32(p, static_cast<std::uint32_t>(v));
  Store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Bounds-checked forms for spans: they answer false instead of touching bytes
// outside the span, for decoding data read from a file.
inline bool Load16At(std::span<const std::uint8_t> s, std::size_t off, std::uint16_t& out) {
  if (off > s.size() || s.size() - off < 2) return false;
  out = Load16(s.data() + off);
  return true;
}

inline bool Load32At(std::span<const std::uint8_t> s, std::size_t off, std::uint32_t& out) {
  if (off > s.size() || s.size() - off < 4) return false;
  out = Load32(s.data() + off);
  return true;
}

inline bool Load64At(std::span<const std::uint8_t> s, std::size_t off, std::uint64_t& out) {
  if (off > s.size() || s.size() - off < 8) return false;
  out = Load64(s.data() + off);
  return true;
}

}  // namespace le
