// The host build compiles everything with -fshort-wchar, so that wchar_t is the
// 16-bit UTF-16 unit it is on Windows and the formats that hold wide strings (policy
// buffers, minidump strings, IPC requests) keep their layout. The C library's wide
// functions work on 32-bit units; these definitions take their place in the host
// programs (libstdc++'s inline char_traits<wchar_t> and googletest call them). Only
// what those and the portable code use is here; cmake/host/check_wide_imports.sh
// fails the build when a program still imports another wide function of the C
// library.
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

_Static_assert(sizeof(wchar_t) == 2, "the host build needs -fshort-wchar");

size_t wcslen(const wchar_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

size_t wcsnlen(const wchar_t* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

int wcscmp(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
}

int wcsncmp(const wchar_t* a, const wchar_t* b, size_t n) {
  for (; n; --n, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
    if (!*a) return 0;
  }
  return 0;
}

int wcscasecmp(const wchar_t* a, const wchar_t* b) {
  for (;; ++a, ++b) {
    wint_t x = towlower((wint_t)(*a));
    wint_t y = towlower((wint_t)(*b));
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

wchar_t* wcscpy(wchar_t* d, const wchar_t* s) {
  wchar_t* out = d;
  while ((*d++ = *s++)) {
  }
  return out;
}

wchar_t* wcsncpy(wchar_t* d, const wchar_t* s, size_t n) {
  size_t i = 0;
  for (; i < n && s[i]; ++i) d[i] = s[i];
  for (; i < n; ++i) d[i] = 0;
  return d;
}

wchar_t* wcschr(const wchar_t* s, wchar_t c) {
  for (;; ++s) {
    if (*s == c) return (wchar_t*)(s);
    if (!*s) return NULL;
  }
}

wchar_t* wcsrchr(const wchar_t* s, wchar_t c) {
  const wchar_t* last = NULL;
  for (;; ++s) {
    if (*s == c) last = s;
    if (!*s) return (wchar_t*)(last);
  }
}

wchar_t* wcsstr(const wchar_t* haystack, const wchar_t* needle) {
  size_t n = wcslen(needle);
  for (; *haystack; ++haystack) {
    if (wcsncmp(haystack, needle, n) == 0) return (wchar_t*)(haystack);
  }
  return n == 0 ? (wchar_t*)(haystack) : NULL;
}

wchar_t* wmemcpy(wchar_t* d, const wchar_t* s, size_t n) {
  return (wchar_t*)(__builtin_memcpy(d, s, n * sizeof(wchar_t)));
}

wchar_t* wmemmove(wchar_t* d, const wchar_t* s, size_t n) {
  return (wchar_t*)(__builtin_memmove(d, s, n * sizeof(wchar_t)));
}

wchar_t* wmemset(wchar_t* d, wchar_t c, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = c;
  return d;
}

int wmemcmp(const wchar_t* a, const wchar_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

wchar_t* wmemchr(const wchar_t* s, wchar_t c, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == c) return (wchar_t*)(s + i);
  }
  return NULL;
}

// Numbers only (std::to_wstring and the program's own formats): the format is narrowed
// and given to vsnprintf. A wide string or character argument (%ls, %lc) is refused.
int vswprintf(wchar_t* out, size_t size, const wchar_t* format, va_list args) {
  char narrow[256];
  size_t length = wcslen(format);
  if (length >= sizeof(narrow)) return -1;
  for (size_t i = 0; i <= length; ++i) {
    if (format[i] > 0x7F) return -1;
    narrow[i] = (char)format[i];
  }
  for (size_t i = 0; i + 1 < length; ++i) {
    if (narrow[i] != '%') continue;
    size_t j = i + 1;
    while (j < length && strchr("-+ #0123456789.*hljztL", narrow[j])) ++j;
    if (j < length && strchr("scSC", narrow[j])) return -1;
    i = j;
  }
  char buffer[512];
  int n = vsnprintf(buffer, sizeof(buffer), narrow, args);
  if (n < 0 || (size_t)n >= sizeof(buffer) || (size_t)n >= size) return -1;
  for (int i = 0; i <= n; ++i) out[i] = (unsigned char)buffer[i];
  return n;
}

int swprintf(wchar_t* out, size_t size, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vswprintf(out, size, format, args);
  va_end(args);
  return n;
}

