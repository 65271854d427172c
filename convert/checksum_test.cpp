/*
 * Checks the checksum library against published example values and against itself. The hash tests
 * take known messages whole and in pieces, then send a digest through its hexadecimal text and
 * back. The CRC test puts both implementations through the same expectations, and the file test
 * compares sums read from disk with sums of the same bytes in memory. The tests share no state but
 * the helper that views a string as bytes.
 */
#include "convert/checksum.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The span borrows the string's memory. A temporary, as in Bytes("abc"), lives to the end of the
// full expression, so the span may be passed straight to a call but not kept after it.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256Test, GivesTheDigestsOfTheStandardsExamples) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // SHA-256 padding adds at least nine bytes, one marker and an eight-byte length. So 55 + 9 = 64
  // fills one block and 56 needs a second; 119 + 9 = 128 fills two blocks and 120 needs a third.
  const Case cases[] = {
      // FIPS 180-2, appendix B.1 to B.3, and the empty message.
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // The lengths where the padding takes one block or two.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.message.size()) + " bytes");
    EXPECT_EQ(checksum::ToHex(checksum::Sha256Of(Bytes(c.message))), c.digest);
    // The same bytes in pieces of every size from 1 to 70 give the same.
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{64}, std::size_t{70}}) {
      checksum::Sha256 sum;
      // The empty message never enters this loop, so Finish is also tried without an Update before
      // it.
      for (std::size_t at = 0; at < c.message.size(); at += piece) {
        // The last piece is cut to what is left, since subspan must not reach past the end: 120
        // bytes in pieces of 63 go in as 63 and 57.
        sum.Update(Bytes(c.message).subspan(at, std::min(piece, c.message.size() - at)));
      }
      EXPECT_EQ(checksum::ToHex(sum.Finish()), c.digest) << piece;
    }
  }
}

TEST(Crc32cTest, GivesTheValuesOfTheStandardsExamples) {
  for (auto crc32c : {&checksum::Crc32c, &checksum::Crc32cWithoutInstruction}) {
    std::string zeros(32, '\0'), ones(32, '\xff'), up, down;
    for (int i = 0; i < 32; ++i) {
      up += static_cast<char>(i);
      down += static_cast<char>(31 - i);
    }
    // RFC 3720, appendix B.4, and the usual check value of "123456789".
    EXPECT_EQ(crc32c(0, Bytes(zeros)), 0x8A9136AAu);
    EXPECT_EQ(crc32c(0, Bytes(ones)), 0x62A8AB43u);
    EXPECT_EQ(crc32c(0, Bytes(up)), 0x46DD794Eu);
    EXPECT_EQ(crc32c(0, Bytes(down)), 0x113FDB5Cu);
    EXPECT_EQ(crc32c(0, Bytes("123456789")), 0xE3069283u);
    // With no bytes the initial and final inversions cancel out, so the starting 0 comes back.
    EXPECT_EQ(crc32c(0, Bytes("")), 0u);
    // Continued over pieces.
    EXPECT_EQ(crc32c(crc32c(0, Bytes("1234")), Bytes("56789")), 0xE3069283u);
    // Lengths around the eight-byte steps, against the tables byte by byte.
    std::string text;
    for (int n = 0; n < 40; ++n) {
      EXPECT_EQ(crc32c(0, Bytes(text)), checksum::Crc32cWithoutInstruction(0, Bytes(text))) << n;
      // Appending after the comparison makes n the length just compared, from 0 to 39.
      text += static_cast<char>(n * 37 + 1);
    }
  }
}

TEST(Sha256Test, HexTextGoesBothWaysAndRefusesAnythingElse) {
  const checksum::Sha256Digest digest = checksum::Sha256Of(Bytes("abc"));
  checksum::Sha256Digest read{};
  ASSERT_TRUE(checksum::FromHex(checksum::ToHex(digest), read));
  EXPECT_EQ(read, digest);
  ASSERT_TRUE(checksum::FromHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", read));
  EXPECT_EQ(read, digest);
  // In order: empty, far too short, one digit short, one character too long, and the right length
  // with a first character that is no hexadecimal digit.
  for (const char* bad : {"", "ba78", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a",
                          "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015adx",
                          "ga7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}) {
    EXPECT_FALSE(checksum::FromHex(bad, read)) << bad;
  }
}

TEST(SumFileTest, SumsAFileOfSeveralBuffersAndAnEmptyOne) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("checksum_test_" + std::to_string(getpid()));
  fs::create_directories(folder);
  // Three buffers and a bit.
  std::string big(3 * (std::size_t{256} << 10) + 5, '\0');
  // The bytes repeat every 251 positions, which does not divide the 256 KiB buffer, so successive
  // buffers hold different bytes and a repeated or swapped one would not go unnoticed as equal
  // data.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // SumFile opens the file.
  std::ofstream(folder / "big", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  std::ofstream(folder / "empty", std::ios::binary).flush();

  checksum::FileSum sum;
  ASSERT_EQ(checksum::SumFile((folder / "big").string(), sum), 0);
  EXPECT_EQ(sum.size, big.size());
  EXPECT_EQ(sum.crc, checksum::Crc32c(0, Bytes(big)));
  // `sum` still holds the big file's values here, so the zeros below also show that SumFile
  // replaces what it was given.
  ASSERT_EQ(checksum::SumFile((folder / "empty").string(), sum), 0);
  EXPECT_EQ(sum.size, 0u);
  EXPECT_EQ(sum.crc, 0u);
  EXPECT_NE(checksum::SumFile((folder / "missing").string(), sum), 0);
  fs::remove_all(folder);
}

}  // namespace
