/*
 * Computes SHA-256 digests and CRC-32C sums, in memory and over files. Sha256 takes a message in
 * pieces of any length through Update and closes it with Finish; Sha256Of does both for one span.
 * Crc32c picks the processor's instruction or the tables at run time, and SumFile chains it over a
 * file read in blocks. SumFiles spreads SumFile over several threads, which share one atomic
 * counter of the next path.
 */
#include "convert/checksum.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/posix_file.h"

namespace checksum {

namespace {

constexpr std::array<std::uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, as a shift by 32 is undefined; the calls here use 2 to 25.
constexpr std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Built from single bytes, so the result depends neither on the machine's byte order nor on the
// alignment of p.
std::uint32_t LoadBig32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void StoreBig32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The reflected CRC-32C table, one byte at a time (slicing by 8 below).
constexpr std::array<std::array<std::uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[0][n] = c;
  }
  // Table s gives the effect of a byte that has s more bytes after it. Each table is made from the
  // one before and from table 0, so table 0 must be complete first.
  for (std::size_t n = 0; n < 256; ++n) {
    for (std::size_t s = 1; s < 8; ++s) t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFFu];
  }
  return t;
}

constexpr auto kCrcTables = MakeCrcTables();

constexpr std::size_t kFileBuffer = std::size_t{256} << 10;

}  // namespace

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {
}

// Reads exactly 64 bytes from block and mixes them into state_. The first 16 words come from the
// block, the other 48 from earlier words.
void Sha256::Compress(const std::uint8_t* block) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = LoadBig32(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
    const std::uint32_t ch = (e & f) ^ (~e & g);
    const std::uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
    const std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
    const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const std::uint32_t t2 = s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The result is added to the old state, not stored over it; this links each block to all those
  // before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

// Between calls pending_ holds the bytes that do not yet fill a block. After 100 bytes, one block
// is compressed and 36 bytes wait; 30 more complete the second block with 28 and leave 2.
void Sha256::Update(std::span<const std::uint8_t> bytes) {
  totalBytes_ += bytes.size();
  if (pendingBytes_ > 0) {
    const std::size_t take = std::min(bytes.size(), pending_.size() - pendingBytes_);
    std::memcpy(pending_.data() + pendingBytes_, bytes.data(), take);
    pendingBytes_ += take;
    bytes = bytes.subspan(take);
    // Must return here: the last line would set pendingBytes_ to the size of the now empty input
    // and lose the waiting bytes.
    if (pendingBytes_ < pending_.size()) return;
    Compress(pending_.data());
    pendingBytes_ = 0;
  }
  while (bytes.size() >= 64) {
    Compress(bytes.data());
    bytes = bytes.subspan(64);
  }
  if (!bytes.empty()) std::memcpy(pending_.data(), bytes.data(), bytes.size());
  pendingBytes_ = bytes.size();
}

// Ends the message: the padding goes into state_, so bytes added afterwards would not continue the
// same message.
Sha256Digest Sha256::Finish() {
  // The padding: 0x80, zeros up to 56 bytes of a block, the bit count.
  const std::uint64_t bits = totalBytes_ * 8;
  std::uint8_t tail[72] = {0x80};
  // With 10 bytes pending, the padding is 46 and the 8 length bytes end the block at 64. With 60
  // pending the length no longer fits, so 60 bytes of padding run into a second block. The longest
  // case, 56 pending, needs 64 + 8 bytes, just the size of tail.
  const std::size_t padding = (pendingBytes_ < 56 ? 56 : 120) - pendingBytes_;
  for (int k = 0; k < 8; ++k)
    tail[padding + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
  // Update adds the tail to totalBytes_ too, so the bit count has to be taken before this call.
  Update(std::span<const std::uint8_t>(tail, padding + 8));
  Sha256Digest digest{};
  for (std::size_t i = 0; i < 8; ++i) StoreBig32(digest.data() + 4 * i, state_[i]);
  finished_ = true;
  return digest;
}

Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes) {
  Sha256 sum;
  sum.Update(bytes);
  return sum.Finish();
}

namespace {

// Works on the raw register value; the inversion before and after is left to the callers.
std::uint32_t Crc32cPortable(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 8) {
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                    std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    // The first byte has seven more after it in this step and so uses table 7; the last one uses
    // table 0.
    crc = kCrcTables[7][lo & 0xFF] ^ kCrcTables[6][(lo >> 8) & 0xFF] ^ kCrcTables[5][(lo >> 16) & 0xFF] ^
          kCrcTables[4][lo >> 24] ^ kCrcTables[3][p[4]] ^ kCrcTables[2][p[5]] ^ kCrcTables[1][p[6]] ^
          kCrcTables[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kCrcTables[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Defined only where the compiler offers the builtins used below; other builds have just the table
// path.
#define DB2_CRC32C_INSTRUCTION 1
// The processor's own CRC-32C instruction (SSE 4.2), eight bytes at a time:
// the same values as the tables, about three times as fast.
__attribute__((target("sse4.2"))) std::uint32_t Crc32cInstruction(std::uint32_t crc,
                                                                  std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // the instruction reads little-endian, as x86 is
    c = __builtin_ia32_crc32di(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

bool HaveCrc32cInstruction() {
  // The processor is asked once; initialising a static local is thread-safe, which matters as
  // SumFiles gets here from several threads.
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

// Start with 0 and pass each result back in to continue: the inversion on entry undoes the one on
// return, so the sum of two pieces chained equals the sum of both at once.
std::uint32_t Crc32c(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#ifdef DB2_CRC32C_INSTRUCTION
  if (HaveCrc32cInstruction()) return ~Crc32cInstruction(~crc, bytes);
#endif
  return ~Crc32cPortable(~crc, bytes);
}

std::uint32_t Crc32cWithoutInstruction(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return ~Crc32cPortable(~crc, bytes);
}

std::string ToHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const std::uint8_t b : digest) {
    // High digit first, and always two digits: 0x0f gives "0f".
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

bool FromHex(std::string_view text, Sha256Digest& digest) {
  if (text.size() != 64) return false;
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = value(text[2 * i]);
    const int lo = value(text[2 * i + 1]);
    // Bytes before the bad digit are already written: one at position 10 leaves digest[0] to
    // digest[4] changed, so digest is of no use after false.
    if (hi < 0 || lo < 0) return false;
    digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

// Returns 0, or the platform's code for a failed open or read; sum is written only on success.
int SumFile(const std::string& path, FileSum& sum) {
  platform::File file;
  if (const int code = platform::OpenExistingFile(path, platform::ShareMode::kReadOnly, file); code != 0) {
    return code;
  }
  std::vector<std::uint8_t> buffer(kFileBuffer);
  std::uint32_t crc = 0;
  std::uint64_t at = 0;
  for (;;) {
    std::size_t moved = 0;
    const int code = platform::ReadAt(file, at, buffer, moved);
    if (code != 0) return code;
    crc = Crc32c(crc, std::span<const std::uint8_t>(buffer.data(), moved));
    at += moved;
    // A read that does not fill the buffer is taken as the end. A file of exactly 262144 bytes
    // therefore needs a second read.
    if (moved < buffer.size()) break;
  }
  sum.size = at;
  sum.crc = crc;
  return 0;
}

// sums and codes need at least as many entries as paths. A failed file only sets its own code; the
// others are still summed.
void SumFiles(std::span<const std::string> paths, int threads, std::span<FileSum> sums,
              std::span<int> codes) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic increment gives each index to one thread, so the result entries need no lock.
    for (std::size_t i = next++; i < paths.size(); i = next++) codes[i] = SumFile(paths[i], sums[i]);
  };
  // The calling thread works too, hence one helper less: 3 paths and 8 threads start 2. With no
  // paths nothing is subtracted, as the unsigned 0 would wrap. A thread count below 1 counts as 1.
  const std::size_t helpers =
      std::min(paths.size(), static_cast<std::size_t>(std::max(threads, 1))) - (paths.empty() ? 0 : 1);
  std::vector<std::thread> started;
  started.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) started.emplace_back(work);
  work();
  // The helpers use next and the caller's spans by reference, so all must end before the return.
  for (std::thread& t : started) t.join();
}

}  // namespace checksum
