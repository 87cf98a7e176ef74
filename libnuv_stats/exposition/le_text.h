// The le texts of a histogram's bucket bounds, one rule for every writer
// of them (the OpenMetrics and 0.0.4 texts, remote write's bucket series),
// so a series keeps its le whichever way it reaches Prometheus.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "model/model.h"

// "NaN", "+Inf" or "-Inf": the names the texts give a value that is not finite.
const char *nonfinite_text(double v);

// The text of one bucket bound, before the ".0" rule.
struct le_text {
    char s[32];
    uint32_t n;
    bool finite;
};

// "%.6g" of the bound: std::to_chars with general format and precision 6
// gives printf's bytes without its locale and at a fraction of its cost. A
// finite "%.6g" text is at most 13 characters ("-1.23457e-308").
inline void le_text_g6(double v, le_text *t)
{
    t->finite = std::isfinite(v);
    if (!t->finite) {
        const char *name = nonfinite_text(v);
        t->n = static_cast<uint32_t>(strlen(name));
        std::memcpy(t->s, name, t->n + 1);
        return;
    }
    auto r = std::to_chars(t->s, t->s + 15, v, std::chars_format::general, 6);
    t->n = static_cast<uint32_t>(r.ptr - t->s);
    t->s[t->n] = '\0';
}

// The shortest text that reads back as exactly this (finite) bound, for
// bounds whose "%.6g" text is not unique in their layout (Prometheus keeps
// only the first of two buckets with the same le). At most 24 characters.
inline void le_text_exact(double v, le_text *t)
{
    auto r = std::to_chars(t->s, t->s + sizeof(t->s) - 1, v);
    t->n = static_cast<uint32_t>(r.ptr - t->s);
    t->s[t->n] = '\0';
    t->finite = true;
}

inline bool le_text_equal(const le_text *a, const le_text *b)
{
    return a->n == b->n && memcmp(a->s, b->s, a->n) == 0;
}

// The final le texts of a layout, bound by bound: a bound whose "%.6g" text
// equals a neighbour's is written exactly instead (bounds increase, so equal
// texts can only sit next to each other), and an integral text gains ".0"
// so that every le reads as a float. Keeps the "%.6g" texts of the previous,
// current and next bound.
class le_walker {
  public:
    // A null layout makes an idle walker, for callers that hold the texts.
    explicit le_walker(const nuv_hist_buckets *b) : b_(b)
    {
        if (b && b->count > 0)
            le_text_g6(b->bounds[0], cur_);
    }

    // The text of bound i; called for i = 0, 1, ... in turn.
    void next(int32_t i, le_text *out)
    {
        const bool has_next = i + 1 < b_->count;
        if (has_next)
            le_text_g6(b_->bounds[i + 1], next_);
        bool clash = (prev_ && le_text_equal(prev_, cur_)) || (has_next && le_text_equal(cur_, next_));
        if (clash && cur_->finite)
            le_text_exact(b_->bounds[i], out);
        else
            *out = *cur_;
        if (out->finite && !std::memchr(out->s, '.', out->n) && !std::memchr(out->s, 'e', out->n)) {
            NUV_ASSERT(out->n + 2 < sizeof(out->s));
            std::memcpy(out->s + out->n, ".0", 3);
            out->n += 2;
        }
        le_text *old_prev = prev_ ? prev_ : spare_;
        prev_ = cur_;
        cur_ = next_;
        next_ = old_prev;
    }

  private:
    const nuv_hist_buckets *b_;
    le_text slots_[3];
    le_text *prev_ = nullptr, *cur_ = &slots_[0], *next_ = &slots_[1], *spare_ = &slots_[2];
};

