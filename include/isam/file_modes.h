// The file-mode bits of IsamFileSpec (`dataFileMode`, `indexFileMode`) that a
// program sets, and the create block CreateIsamFiles takes, one per physical
// file. The engine's storage layer works with the same values (its header
// word filmod and the extended mode xmode32, storage/header.h).
#pragma once

#include <cstdint>

// Open and create: the file may be open in other processes at the same time;
// every change takes the header's range lock and a lock mode locks records.
inline constexpr std::uint16_t kFileModeShared = 0x0001;
// Open: no change is allowed (kErrReadOnlyFile); with kFileModeShared or
// without, reads take a range lock around each transfer.
inline constexpr std::uint16_t kFileModeReadOnly = 0x0008;
// Open: a file whose update marker is set (it was not closed after a
// change) opens all the same instead of answering kErrNotClosed.
inline constexpr std::uint16_t kFileModeIgnoreMarker = 0x4000;
// Open, with kFileModeReadOnly: the caller holds the set alone (the open
// fails while anybody else has it open, another engine instance of this
// process included) and its transfers take no range locks.
inline constexpr std::uint16_t kFileModeHeldAlone = 0x1000;
// Create, data file: do not store the file-set definition "FC!DEF".
inline constexpr std::uint16_t kModeNoDefinitionResource = 0x0800;

// Extended create options of one physical file. Without a block a file
// gets the 512-byte header with 32-bit positions and the default extensions.
struct ExtCreateBlock {
  std::uint32_t xmode = 0;         // kCreate* bits below
  std::uint32_t sizeLimitLow = 0;  // not 0: the file's largest size in bytes
  std::uint32_t sizeLimitHigh = 0;
  std::uint32_t firstExtension = 0;  // not 0: bytes of the first extension
  std::uint32_t extensionSize = 0;   // not 0: bytes of each further extension (at least 65536)
  std::uint32_t segmentCount = 0;    // carried along; segmented files are not built
  std::uint32_t word28 = 0;          // carried along
  std::uint32_t optionWord = 0;      // carried along
};

// ExtCreateBlock::xmode bits (the sizes above need the 512-byte header).
inline constexpr std::uint32_t kCreateExtHeader = 0x00000002;         // the 512-byte header
inline constexpr std::uint32_t kCreateMemoryConditions = 0x00000020;  // index: conditions in memory only
inline constexpr std::uint32_t kCreateHugeFile = 0x00000040;          // 64-bit positions, 512-byte header
inline constexpr std::uint32_t kCreateNoExtHeader = 0x00010000;       // the 128-byte header only
