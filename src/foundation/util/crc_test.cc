#include "foundation/util/crc.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(Crc, X25MatchesPublishedCheckValues) {
  EXPECT_EQ(CalculateCRC(X25, "123456789"), 0x906Eu);
  EXPECT_EQ(CalculateCRC(X25, ""), 0x0000u);
  // Continuation pointers are checked over text bodies; a flipped bit shows.
  EXPECT_NE(CalculateCRC(X25, "123456789"), CalculateCRC(X25, "123456788"));
}

// Other published models exercise non-reflected input, other widths and the
// full 64-bit register.
TEST(Crc, GeneralModelsMatchPublishedCheckValues) {
  struct Case {
    const char* name;
    Parameters p;
    uint64_t check;
  } cases[] = {
      {"CRC-8", {8, 0x07, false, false, 0x00, 0x00}, 0xF4},
      {"CRC-16/CCITT-FALSE", {16, 0x1021, false, false, 0xFFFF, 0x0000}, 0x29B1},
      {"CRC-16/ARC", {16, 0x8005, true, true, 0x0000, 0x0000}, 0xBB3D},
      {"CRC-32", {32, 0x04C11DB7, true, true, 0xFFFFFFFF, 0xFFFFFFFF}, 0xCBF43926},
      {"CRC-32/BZIP2", {32, 0x04C11DB7, false, false, 0xFFFFFFFF, 0xFFFFFFFF}, 0xFC891918},
      {"CRC-64/XZ",
       {64, 0x42F0E1EBA9EA3693, true, true, ~uint64_t{0}, ~uint64_t{0}},
       0x995DC9BBDF1939FA},
      {"CRC-64/ECMA-182", {64, 0x42F0E1EBA9EA3693, false, false, 0, 0}, 0x6C40DF5F0B497347},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateCRC(c.p, "123456789"), c.check) << c.name;
  }
}

}  // namespace
}  // namespace util
