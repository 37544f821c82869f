// A strict checker of JSON text (RFC 8259) for the fuzz targets: the whole text must be
// one value, strings must be valid UTF-8 without raw control characters, escapes must
// be the defined ones (a \u escape of a surrogate must pair). It also gives back the
// decoded strings in document order, so that a target can compare them with what was
// written. Written apart from the product's writer, for checking it.
#ifndef FUZZ_JSON_CHECKER_H_
#define FUZZ_JSON_CHECKER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrel_fuzz {

class JsonChecker {
 public:
  // True when `text` is exactly one JSON value; `strings` gets every string (keys
  // included) decoded to UTF-8, in order.
  bool Check(std::string_view text, std::vector<std::string>* strings) {
    text_ = text;
    at_ = 0;
    strings_ = strings;
    depth_ = 0;
    if (!Value()) return false;
    return at_ == text_.size();
  }

 private:
  bool Value() {
    if (at_ >= text_.size()) return false;
    if (++depth_ > 1000) return false;
    bool ok;
    switch (text_[at_]) {
      case '{': ok = Object(); break;
      case '[': ok = List(); break;
      case '"': ok = String(); break;
      case 't': ok = Word("true"); break;
      case 'f': ok = Word("false"); break;
      case 'n': ok = Word("null"); break;
      default: ok = Number(); break;
    }
    --depth_;
    return ok;
  }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool Number() {
    size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '0') {
      ++at_;
    } else if (text_[at_] >= '1' && text_[at_] <= '9') {
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    } else {
      return false;
    }
    // The writer writes integers only; fractions and exponents are not expected.
    return at_ > start;
  }
  bool Object() {
    ++at_;
    if (at_ < text_.size() && text_[at_] == '}') return ++at_, true;
    for (;;) {
      if (at_ >= text_.size() || text_[at_] != '"' || !String()) return false;
      if (at_ >= text_.size() || text_[at_] != ':') return false;
      ++at_;
      if (!Value()) return false;
      if (at_ >= text_.size()) return false;
      if (text_[at_] == '}') return ++at_, true;
      if (text_[at_] != ',') return false;
      ++at_;
    }
  }
  bool List() {
    ++at_;
    if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
    for (;;) {
      if (!Value()) return false;
      if (at_ >= text_.size()) return false;
      if (text_[at_] == ']') return ++at_, true;
      if (text_[at_] != ',') return false;
      ++at_;
    }
  }
  static void Put(uint32_t c, std::string* out) {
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
  bool Hex4(uint32_t* value) {
    if (at_ + 4 > text_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    *value = v;
    return true;
  }
  // One UTF-8 sequence at at_, well-formed (no overlong forms, no surrogates).
  bool Utf8(uint32_t* out) {
    const uint8_t lead = static_cast<uint8_t>(text_[at_]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (n == 0 || at_ + n > text_.size()) return false;
    uint32_t c = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
    for (size_t i = 1; i < n; ++i) {
      const uint8_t next = static_cast<uint8_t>(text_[at_ + i]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF)) {
      return false;
    }
    at_ += n;
    *out = c;
    return true;
  }
  bool String() {
    ++at_;
    std::string decoded;
    for (;;) {
      if (at_ >= text_.size()) return false;
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        break;
      }
      if (static_cast<uint8_t>(c) < 0x20) return false;
      if (c != '\\') {
        uint32_t code;
        if (!Utf8(&code)) return false;
        Put(code, &decoded);
        continue;
      }
      ++at_;
      if (at_ >= text_.size()) return false;
      const char e = text_[at_++];
      switch (e) {
        case '"': decoded += '"'; break;
        case '\\': decoded += '\\'; break;
        case '/': decoded += '/'; break;
        case 'b': decoded += '\b'; break;
        case 'f': decoded += '\f'; break;
        case 'n': decoded += '\n'; break;
        case 'r': decoded += '\r'; break;
        case 't': decoded += '\t'; break;
        case 'u': {
          uint32_t unit;
          if (!Hex4(&unit)) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low;
            if (text_.substr(at_, 2) != "\\u") return false;
            at_ += 2;
            if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          Put(unit, &decoded);
          break;
        }
        default:
          return false;
      }
    }
    if (strings_) strings_->push_back(std::move(decoded));
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<std::string>* strings_ = nullptr;
  int depth_ = 0;
};

}  // namespace kestrel_fuzz

#endif  // FUZZ_JSON_CHECKER_H_
