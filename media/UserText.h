// What the tools take from a user and give back to a terminal: numbers read
// strictly (every character a digit, no sign, no wrap-around: a value beyond
// the largest allowed is refused, never reduced), and text from outside (a
// file name, a line of a script, a comment in an image) escaped so that it
// cannot drive the terminal. Header only, with nothing but the standard
// library, so that every tool, the privileged helper included, shares it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace quorvik {

// Text made safe for a terminal: control characters (C0, DEL, C1) and bytes
// that are not UTF-8 are shown as \xNN, so that a name or a line cannot move
// the cursor, retitle the window or worse. Printable ASCII and whole UTF-8
// characters from U+00A0 up pass unchanged.
inline std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char b) {
    char e[8];
    std::snprintf(e, sizeof e, "\\x%02X", b);
    out += e;
  };
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += char(b);
      ++i;
      continue;
    }
    const size_t len = b >= 0xC2 && b <= 0xDF   ? 2
                       : b >= 0xE0 && b <= 0xEF ? 3
                       : b >= 0xF0 && b <= 0xF4 ? 4
                                                : 0;
    bool ok = len > 0 && i + len <= text.size();
    uint32_t cp = len == 2 ? b & 0x1Fu : len == 3 ? b & 0x0Fu : b & 0x07u;
    for (size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    const uint32_t least = len == 2 ? 0xA0 : len == 3 ? 0x800 : 0x10000;
    if (ok && cp >= least && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      escape(b);
      ++i;
    }
  }
  return out;
}

// A number the user gave, or why it is none.
struct UserNumber {
  enum Kind { Ok, NotANumber, OutOfRange };
  Kind kind = NotANumber;
  uint64_t value = 0;
  explicit operator bool() const { return kind == Ok; }
};

enum class NumberBase {
  Decimal,       // digits only
  DecimalOrHex,  // digits, or 0x (0X) and hexadecimal digits
};

// Reads `text` as a whole number from 0 to `max`. Nothing else is allowed
// around or inside it (no sign, no blank, no second number), and a value
// larger than `max`, however many digits it has, is OutOfRange.
inline UserNumber parseUserNumber(std::string_view text, uint64_t max,
                                  NumberBase base = NumberBase::Decimal) {
  UserNumber r;
  unsigned radix = 10;
  if (base == NumberBase::DecimalOrHex && text.size() > 2 && text[0] == '0' &&
      (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return r;
  bool tooLarge = false;
  uint64_t v = 0;
  for (char c : text) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = unsigned(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f')
      d = unsigned(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F')
      d = unsigned(c - 'A' + 10);
    else
      return r;
    // Past `max` the digits are still checked, the value no longer kept.
    if (tooLarge || d > max || v > (max - d) / radix) {
      tooLarge = true;
      continue;
    }
    v = v * radix + d;
  }
  r.kind = tooLarge ? UserNumber::OutOfRange : UserNumber::Ok;
  r.value = tooLarge ? 0 : v;
  return r;
}

// Two decimal numbers joined by `separator` ("5.1" for cylinder 5 head 1),
// each from 0 to its own largest value; nothing when either is not such a
// number (UserNumber::kind of the first that is not is given in `why`).
struct NumberPair {
  uint64_t first = 0, second = 0;
};
inline std::optional<NumberPair> parseUserNumberPair(std::string_view text, char separator,
                                                     uint64_t maxFirst, uint64_t maxSecond,
                                                     UserNumber::Kind* why = nullptr) {
  const size_t at = text.find(separator);
  UserNumber a = at == std::string_view::npos ? UserNumber{} : parseUserNumber(text.substr(0, at), maxFirst);
  UserNumber b = at == std::string_view::npos ? UserNumber{} : parseUserNumber(text.substr(at + 1), maxSecond);
  if (a && b) return NumberPair{a.value, b.value};
  if (why) *why = !a ? a.kind : b.kind;
  return std::nullopt;
}

}  // namespace quorvik
