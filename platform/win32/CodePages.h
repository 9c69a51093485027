// The code pages of the emulated Windows: ANSI is Windows-1251 and OEM is
// CP866 (the Cyrillic pages the windows' fonts ask for). Conversion between
// them as OemToCharA / CharToOemA do, and the Unicode character Qt paints for
// a byte shown through the ANSI page.
#pragma once

#include <cstdint>

// Converts a NUL-terminated string; source and dest may be the same buffer.
bool OemToCharA(const char* source, char* dest);
bool CharToOemA(const char* source, char* dest);

// One byte at a time. A character the target page lacks becomes its nearest
// look-alike, or "?".
uint8_t OemByteToAnsi(uint8_t b);
uint8_t AnsiByteToOem(uint8_t b);

char16_t AnsiToUnicode(uint8_t b);
char16_t OemToUnicode(uint8_t b);
// The byte of a Unicode character in the page, or -1 when it has none.
int UnicodeToAnsi(char16_t u);
int UnicodeToOem(char16_t u);
