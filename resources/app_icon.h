// The application icon: a database drum with an arrow, painted at start-up.
// The Windows build takes it from app_icon.ico, the same drawing in the
// icon file format, made by ApplicationIconFile (app_icon_ico_main.cpp
// writes it; a test keeps the two alike).
#pragma once

#include <QIcon>

#include <cstdint>
#include <vector>

QIcon MakeApplicationIcon();

// The sizes of the icon, in pixels.
inline constexpr int kApplicationIconSizes[] = {16, 32, 48, 64};

// The icon as a Windows icon file: one 32-bit image per size, each an
// uncompressed device-independent bitmap with its transparency mask.
//
//   file header   6 bytes    reserved 0 (u16), type 1 (u16), image count (u16)
//   directory     16 bytes per image: width (u8), height (u8), colours 0 (u8),
//                 reserved 0 (u8), planes 1 (u16), bits per pixel 32 (u16),
//                 image bytes (u32), image offset from the file start (u32)
//   each image    bitmap header of 40 bytes: header size 40 (u32), width
//                 (i32), twice the height (i32: colour rows, then mask
//                 rows), planes 1 (u16), 32 (u16), no compression 0 (u32),
//                 image bytes (u32), then four zero u32 and two zero u32;
//                 then the colour rows bottom up, 4 bytes a pixel (blue,
//                 green, red, alpha); then the mask rows bottom up, 1 bit a
//                 pixel (1: transparent), each row padded to 4 bytes.
// Every number little-endian.
std::vector<std::uint8_t> ApplicationIconFile();
