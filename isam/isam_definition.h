// The definition resource "FC!DEF" of a data file (resource type 0, number 1)
// and the file-set definition image of its slot 0. isam_definition.cpp draws
// their bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "isam/file_sets.h"

namespace isam {

inline constexpr std::uint32_t kDefinitionResourceType = 0;
inline constexpr std::uint32_t kDefinitionResourceNumber = 1;
inline constexpr char kDefinitionResourceName[] = "FC!DEF";
inline constexpr std::size_t kDefinitionHeaderSize = 280;  // 24 + 32 slots of 8 bytes
inline constexpr std::size_t kDefinitionMinAllocation = 2048;
inline constexpr std::size_t kSpecImageSize = 36;
inline constexpr std::size_t kIndexImageSize = 32;
inline constexpr std::size_t kSegmentImageSize = 6;
inline constexpr std::size_t kFieldNameFieldSize = 64;
inline constexpr std::size_t kExtensionFieldSize = 8;
inline constexpr std::size_t kCollatingImageSize = 512;
inline constexpr std::size_t kPadImageSize = 4;

struct DefinitionSlot {
  std::uint32_t offset = 0;    // from the start of the image
  std::uint16_t reserved = 0;  // bytes kept for the slot (a multiple of 8)
  std::uint16_t used = 0;      // bytes of the slot's data
};

// The header and directory of a checked "FC!DEF" image.
struct DefinitionDirectory {
  std::uint32_t usedLength = 0;
  std::uint32_t changeTime = 0;
  std::array<DefinitionSlot, kDefinitionSlots> slots{};
};

// Checks an image (as read from the file) and reads its directory: the used
// length must lie within the image and not below the header, and every slot
// in use must lie within the used length with used <= reserved. Answers 0 or
// kErrBadDefinitionImage.
IsamError DecodeDefinitionImage(std::span<const std::uint8_t> image, DefinitionDirectory& out);

// A new image holding nothing but its header (type 0, number 1, name,
// used length 280).
std::vector<std::uint8_t> NewDefinitionImage();

// Places `data` as slot `slot` of a checked image: in place when the slot's
// reserved length holds the data rounded up to 8, else appended at the used
// length. Updates the directory, the used length and the time; the image
// grows as needed. 434 for data above 65535 bytes.
IsamError PlaceDefinitionSlot(std::vector<std::uint8_t>& image, int slot, std::span<const std::uint8_t> data,
                              std::uint32_t now);

// The file-set definition image of slot 0 for `spec` with the data file's
// number and the extensions the names were built with. kErrDefinitionIncomplete
// for a missing index array or segment array.
IsamError BuildFileSetImage(const IsamFileSpec& spec, std::int16_t dataFileNumber,
                            std::string_view dataExtension, std::string_view indexExtension,
                            std::vector<std::uint8_t>& out);

}  // namespace isam

namespace isam {

// Reads a slot 0 image; kErrBadDefinitionImage when its counts, lengths or
// texts do not fit the bytes. A part whose pointer field is nonzero is
// present.
IsamError DecodeFileSetImage(std::span<const std::uint8_t> image, StoredFileSet& out);

// WriteDefinitionSlot, ReadDefinitionSlot and ReadStoredFileSetName
// (file_sets.h) for code already inside the engine (the public forms pass
// the call gate, which must not be entered twice).
IsamError WriteDefinitionSlotInside(std::int16_t dataFileNumber, int slot,
                                    std::span<const std::uint8_t> data);
IsamError ReadDefinitionSlotInside(std::int16_t dataFileNumber, int slot, std::vector<std::uint8_t>& out);
IsamError ReadStoredFileSetNameInside(std::int16_t dataFileNumber, std::string& name);

}  // namespace isam
