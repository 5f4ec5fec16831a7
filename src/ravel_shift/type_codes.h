// Type codes of series values (the IEC 61131-3 elementary types) and the
// storage class each one needs.
#pragma once

#include <cstdint>

namespace ravel_shift {

// Stored in series records and sent on the wire: the numbers never change.
enum TypeCode : int {
  BOOL = 0,
  SINT = 1,
  INT = 2,
  DINT = 3,
  LINT = 4,
  USINT = 5,
  UINT = 6,
  UDINT = 7,
  ULINT = 8,
  REAL = 9,
  LREAL = 10,
  TIME = 11,
  LTIME = 12,
  DATE = 13,
  LDATE = 14,
  TIME_OF_DAY = 15,
  LTIME_OF_DAY = 16,
  DATE_AND_TIME = 17,
  LDATE_AND_TIME = 18,
  STRING = 19,
  WSTRING = 20,
  CHAR = 21,
  WCHAR = 22,
  BYTE = 23,
  WORD = 24,
  DWORD = 25,
  LWORD = 26,
  SANY = 27,
  BANY = 28,

  TOD = TIME_OF_DAY,
  LTOD = LTIME_OF_DAY,
  DT = DATE_AND_TIME,
  LDT = LDATE_AND_TIME,
};

// Storage class: 0 for values that fit the 8-byte slot of a row, 1 for
// values of any length kept as blob records.
inline constexpr int TypeClass(int64_t code) {
  return code == STRING || code == WSTRING || code == BANY ? 1 : 0;
}

}  // namespace ravel_shift
