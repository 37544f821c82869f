// UTF-8 <-> UTF-16 conversion for the host build (the program uses the system's
// converters, utf_convert_win.cc). Unpaired surrogates and malformed UTF-8 sequences
// become U+FFFD, as the system's converters make them.
#include "base/strings/utf_convert.h"

#include <stdint.h>

namespace {

// Expects a code point no higher than 0x10FFFF that is not a surrogate, since nothing is checked
// here; WideToUTF8 replaces surrogates first. U+20AC takes the three-byte branch and gives E2 82
// AC.
void AppendUTF8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string WideToUTF8(std::wstring_view wide) {
  std::string out;
  // Only a lower bound: one unit can become three bytes, so the string may still grow.
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    // wchar_t may be wider than 16 bits on the host; the cast treats each element as one UTF-16
    // unit.
    uint32_t c = static_cast<uint16_t>(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
      uint32_t low = static_cast<uint16_t>(wide[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendUTF8(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00), &out);
        ++i;
        continue;
      }
    }
    // Only unpaired surrogates get here. The unit after a lone high one is not consumed and is
    // converted on its own.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    AppendUTF8(c, &out);
  }
  return out;
}

std::wstring UTF8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    uint8_t lead = static_cast<uint8_t>(utf8[i]);
    // Length 0 marks bytes that cannot start a sequence: stray continuations 80..BF, C0 and C1
    // (always overlong), and F5 and up.
    size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2
                : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F
                                                                              : lead & 0x07;
    // Counts the lead and the continuation bytes accepted so far. On failure exactly these are
    // skipped, so the loop always advances and the offending byte is read again as a lead: E2 82
    // 41 gives one U+FFFD, then "A".
    size_t taken = 1;
    bool valid = length != 0;
    for (; valid && taken < length; ++taken) {
      if (i + taken >= utf8.size()) {
        valid = false;
        break;
      }
      uint8_t next = static_cast<uint8_t>(utf8[i + taken]);
      // The second byte's range excludes overlong forms and surrogates.
      uint8_t low = 0x80, high = 0xBF;
      if (taken == 1 && lead == 0xE0) low = 0xA0;
      if (taken == 1 && lead == 0xED) high = 0x9F;
      if (taken == 1 && lead == 0xF0) low = 0x90;
      // Keeps the result at or below U+10FFFF.
      if (taken == 1 && lead == 0xF4) high = 0x8F;
      if (next < low || next > high) {
        valid = false;
        break;
      }
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      i += taken;
      continue;
    }
    if (c >= 0x10000) {
      // 0x1F600 leaves 0xF600, which splits into D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
    i += length;
  }
  return out;
}

bool IsStringASCII(std::wstring_view wide) {
  for (wchar_t c : wide) {
    // The unsigned cast makes a negative wchar_t count as large, not as ASCII. An empty string
    // returns true.
    if (static_cast<unsigned>(c) >= 128) return false;
  }
  return true;
}
