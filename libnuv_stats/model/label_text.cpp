// Label values as text: which byte strings are well-formed UTF-8, and the
// repaired text of those that are not. A family keys its children by that
// text (see metric_l_get_or_create), so the identity of a child and what the
// writer puts between the quotes are one and the same.
#define NUV_BUG_FILE "metric"

#include <cstring>

#include "model/labels.h"

int utf8_valid_length(const uint8_t *p)
{
    uint8_t c = p[0];
    int len;
    uint8_t lo = 0x80, hi = 0xbf; // the range allowed for the second byte
    if (c >= 0xc2 && c <= 0xdf)
        len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else
        return 0;
    if (p[1] < lo || p[1] > hi)
        return 0;
    for (int i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return len;
}

bool label_values_well_formed(const char *const *lvs)
{
    for (size_t i = 0; lvs[i]; i++)
        for (auto p = reinterpret_cast<const uint8_t *>(lvs[i]); *p;) {
            if (*p < 0x80) {
                p++;
                continue;
            }
            int len = utf8_valid_length(p);
            if (!len)
                return false;
            p += len;
        }
    return true;
}

// A sequence cut short by the end of a sized value begins none: the copy's
// zero padding is no continuation byte.
int utf8_valid_length_n(const uint8_t *p, size_t avail)
{
    uint8_t b[4] = {0, 0, 0, 0};
    std::memcpy(b, p, avail < sizeof b ? avail : sizeof b);
    return utf8_valid_length(b);
}

bool label_values_well_formed_n(const char *const *values, const size_t *lengths, int32_t n)
{
    for (int32_t i = 0; i < n; i++) {
        auto p = reinterpret_cast<const uint8_t *>(values[i]);
        const uint8_t *end = p + lengths[i];
        while (p < end) {
            if (*p == 0)
                return false;
            if (*p < 0x80) {
                p++;
                continue;
            }
            int len = utf8_valid_length_n(p, size_t(end - p));
            if (!len)
                return false;
            p += len;
        }
    }
    return true;
}

label_values_repair::label_values_repair(const char *const *lvs, int32_t n) : label_values_repair(lvs, nullptr, n)
{
}

label_values_repair::label_values_repair(const char *const *lvs, const size_t *lengths, int32_t n)
{
    const bool sized = lengths != nullptr;
    auto runs = [&](int32_t i, auto out) { utf8_repaired_runs(lvs[i], out, sized, sized ? lengths[i] : 0); };
    size_t bytes = 0;
    for (int32_t i = 0; i < n; i++) {
        runs(i, [&](const char *, size_t len) { bytes += len; });
        bytes++;
    }
    vector_ = n <= LOCAL_VALUES ? local_vector_
                                : static_cast<const char **>(
                                      __nuv_zmalloc(0, NUV_SITE, 1, sizeof(char *) * (size_t(n) + 1)));
    text_ = bytes <= LOCAL_BYTES ? local_text_ : static_cast<char *>(__nuv_zmalloc(0, NUV_SITE, 1, bytes));
    char *w = text_;
    for (int32_t i = 0; i < n; i++) {
        vector_[i] = w;
        runs(i, [&](const char *p, size_t len) {
            if (len) // p may be the null of an empty sized value
                std::memcpy(w, p, len);
            w += len;
        });
        *w++ = '\0';
    }
    vector_[n] = nullptr;
}

label_values_repair::~label_values_repair()
{
    if (vector_ != local_vector_)
        __nuv_free(vector_);
    if (text_ != local_text_)
        __nuv_free(text_);
}
