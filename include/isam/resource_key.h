// The key every resource image begins with, and the search modes of
// GetResource. A resource image is
//
//   0 u32 type    4 u32 number    8 [name, zero-terminated]    content
//
// little-endian; the engine's own resources are type 0 ("FC!DEF" number 1,
// "FC!CIDX" number 5) and type 11 (refused from outside, kErrReservedType).
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of the key: type and number.
inline constexpr std::size_t kResourceKeySize = 8;

// Number 0xFFFFFFFF in an image given to AddResource asks for the next free
// number of the type.
inline constexpr std::uint32_t kResourceNumberAuto = 0xFFFFFFFF;

// Writes a resource key (u32 type, u32 number, little-endian) at the start of
// `image`.
inline void StoreResourceKey(std::uint8_t* image, std::uint32_t type, std::uint32_t number) {
  for (int i = 0; i < 4; ++i) {
    image[i] = static_cast<std::uint8_t>(type >> (8 * i));
    image[4 + i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
}

// GetResource's mode: kResourceLock may be added to one search.
inline constexpr std::uint16_t kResourceLock = 0x01;      // keep the resource locked (shared files)
inline constexpr std::uint16_t kResourceExact = 2;        // the key's type and number
inline constexpr std::uint16_t kResourceFirstOfType = 4;  // the first of the key's type
inline constexpr std::uint16_t kResourceFirst = 8;        // the first after the anchor
inline constexpr std::uint16_t kResourceByName = 16;      // the name at byte 8 of the key
inline constexpr std::uint16_t kResourceAtPosition = 32;  // the one at the position in the key's 8 bytes
inline constexpr std::uint16_t kResourceAfter = 128;      // the first after the key's type and number
