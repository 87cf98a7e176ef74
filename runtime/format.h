// The formatter behind __bufqueue_printf (internal to the runtime).
#pragma once

#include <cstdarg>
#include <cstddef>

namespace nuv_fmt {

// What format_into returns when the format is the C library's to format
// (positional arguments, %n, %m, a null string and the like).
constexpr long kWhole = -2;

// Formats into dst, which has cap bytes of room plus one spare byte. Returns
// the length of the whole text (the bytes are complete when it is at most
// cap), -1 when the C library reports a conversion error, or kWhole. The
// arguments are read from `ap`, which is left past the ones consumed.
long format_into(char *dst, size_t cap, const char *format, va_list *ap);

// Room roundtrip_g needs at out: texts are at most 24 bytes and a
// terminator, and it writes a little past them as it moves digits.
constexpr size_t kRoundTripRoom = 48;

// The text of nuv_format_double (nuv_io.h) at out, terminated; returns its
// length.
size_t roundtrip_g(double v, char *out);

} // namespace nuv_fmt
