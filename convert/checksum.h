// Checksums of whole files, for the manifest that lists the files a folder's
// replacement keeps and puts in place: CRC-32C (the Castagnoli polynomial of
// RFC 3720, reflected, 0x82F63B78), with the processor's own instruction
// where there is one; and SHA-256 (FIPS 180-4), which bench/checksum_bench
// weighs against it. The manifest uses CRC-32C: SHA-256 costs about twice a
// whole run's time on this machine's file sets (docs/restore.md has the
// figures). Both follow their standards' byte order whatever the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace checksum {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 over bytes given in pieces of any size.
class Sha256 {
 public:
  Sha256();
  void Update(std::span<const std::uint8_t> bytes);
  // The digest of everything given; the object must not be updated after.
  Sha256Digest Finish();

 private:
  void Compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pendingBytes_ = 0;
  std::uint64_t totalBytes_ = 0;
  bool finished_ = false;
};

Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes);

// CRC-32C of `bytes` continuing `crc` (0 to start): the standard value, with
// the initial and final inversion done here.
std::uint32_t Crc32c(std::uint32_t crc, std::span<const std::uint8_t> bytes);
// The same from the tables alone, as on a processor without the instruction.
std::uint32_t Crc32cWithoutInstruction(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The digest as 64 lower-case hexadecimal digits.
std::string ToHex(const Sha256Digest& digest);
// The digest of 64 hexadecimal digits (either case); false for anything
// else.
bool FromHex(std::string_view text, Sha256Digest& digest);

// A file's size and CRC-32C, read through one buffer of 256 KiB (the file
// opened read-only, with a shared lock); 0 or the system code of the failed
// open or read.
struct FileSum {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool operator==(const FileSum&) const = default;
};
int SumFile(const std::string& path, FileSum& sum);

// SumFile for each of `paths`, on up to `threads` threads at once (reading
// the files costs more than summing them, and reads side by side go
// faster): `sums[i]` and `codes[i]` answer for `paths[i]`. The spans must be
// of one size.
void SumFiles(std::span<const std::string> paths, int threads, std::span<FileSum> sums, std::span<int> codes);

}  // namespace checksum
