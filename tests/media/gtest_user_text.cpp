// The tools' shared reading of numbers and escaping of text: every number a
// user gives is read whole and never wraps; every name or line shown to a
// terminal has its control characters escaped.
#include <gtest/gtest.h>

#include "media/UserText.h"

namespace quorvik {
namespace {

TEST(UserNumber, ReadsWholeNumbersAndRefusesWhatDoesNotFit) {
  constexpr uint64_t kMax64 = UINT64_MAX;
  struct Case {
    const char* text;
    uint64_t max;
    NumberBase base;
    UserNumber::Kind kind;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", 10, NumberBase::Decimal, UserNumber::Ok, 0},
      {"10", 10, NumberBase::Decimal, UserNumber::Ok, 10},
      {"11", 10, NumberBase::Decimal, UserNumber::OutOfRange, 0},
      {"5", 0, NumberBase::Decimal, UserNumber::OutOfRange, 0},
      {"007", 10, NumberBase::Decimal, UserNumber::Ok, 7},
      {"18446744073709551615", kMax64, NumberBase::Decimal, UserNumber::Ok, kMax64},
      // One more than 2^64 (or 2^32 + 5) must not come back as 1 (or 5).
      {"18446744073709551617", kMax64, NumberBase::Decimal, UserNumber::OutOfRange, 0},
      {"4294967301", 0xFFFFFFFF, NumberBase::Decimal, UserNumber::OutOfRange, 0},
      {"99999999999999999999999999999999999", kMax64, NumberBase::Decimal, UserNumber::OutOfRange,
       0},
      {"0x3f2", 0xFFFF, NumberBase::DecimalOrHex, UserNumber::Ok, 0x3F2},
      {"0X3F2", 0xFFFF, NumberBase::DecimalOrHex, UserNumber::Ok, 0x3F2},
      {"0x10000", 0xFFFF, NumberBase::DecimalOrHex, UserNumber::OutOfRange, 0},
      {"0x100000000000003f2", kMax64, NumberBase::DecimalOrHex, UserNumber::OutOfRange, 0},
      {"0xffffffffffffffff", kMax64, NumberBase::DecimalOrHex, UserNumber::Ok, kMax64},
      // Not numbers, even when a prefix of them is.
      {"0x3f2", 0xFFFF, NumberBase::Decimal, UserNumber::NotANumber, 0},
      {"", 10, NumberBase::Decimal, UserNumber::NotANumber, 0},
      {"0x", 10, NumberBase::DecimalOrHex, UserNumber::NotANumber, 0},
      {"-1", kMax64, NumberBase::Decimal, UserNumber::NotANumber, 0},
      {"+1", kMax64, NumberBase::Decimal, UserNumber::NotANumber, 0},
      {" 1", kMax64, NumberBase::Decimal, UserNumber::NotANumber, 0},
      {"1 ", kMax64, NumberBase::Decimal, UserNumber::NotANumber, 0},
      {"12a", kMax64, NumberBase::Decimal, UserNumber::NotANumber, 0},
      {"0x1g", kMax64, NumberBase::DecimalOrHex, UserNumber::NotANumber, 0},
      {"99999999999999999999999x", kMax64, NumberBase::Decimal, UserNumber::NotANumber, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const UserNumber n = parseUserNumber(c.text, c.max, c.base);
    EXPECT_EQ(n.kind, c.kind);
    if (n) {
      EXPECT_EQ(n.value, c.value);
    }
  }
}

TEST(UserNumber, PairsAreReadAsTwoStrictNumbers) {
  auto pair = parseUserNumberPair("5.1", '.', 255, 255);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, 5u);
  EXPECT_EQ(pair->second, 1u);
  UserNumber::Kind why{};
  EXPECT_FALSE(parseUserNumberPair("4294967301.4294967297", '.', 255, 255, &why));
  EXPECT_EQ(why, UserNumber::OutOfRange);
  for (const char* bad : {"5", "5.", ".1", "5.1.0", "5,1", "a.1"}) {
    EXPECT_FALSE(parseUserNumberPair(bad, '.', 255, 255, &why)) << bad;
    EXPECT_EQ(why, UserNumber::NotANumber) << bad;
  }
}

TEST(Printable, EscapesWhatCouldDriveATerminalAndKeepsTheRest) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain name.img", "plain name.img"},
      {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07"},
      {"a\nb\rc\td", "a\\x0Ab\\x0Dc\\x09d"},
      {"del\x7f", "del\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"},
      {"\xc2\x9b" "31m", "\\xC2\\x9B31m"},        // C1 CSI written as UTF-8
      {"\x9b" "31m", "\\x9B31m"},                  // and as a bare byte
      {"\xc0\xaf", "\\xC0\\xAF"},                  // an overlong form
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},         // a surrogate
      {"cut \xe2\x82", "cut \\xE2\\x82"},          // a sequence cut short
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace quorvik
