// The view of a native histogram that readers outside the model take
// (native_hist.h): the one place that reads a record's windows for them.
#define NUV_BUG_FILE "native_hist"

#include "model/native_hist.h"
#include "model/thread_registry.h"

native_view native_view_of(const native_parts &p)
{
    const native_state *st = p.st;
    native_view v{};
    v.schema = st->schema;
    v.zero_threshold = st->zero_threshold;
    v.zero_count = count_load(&st->zero_count);
    v.nan_count = count_load(&st->nan_count);
    v.pos = native_side_of(st, true);
    v.neg = native_side_of(st, false);
    return v;
}

native_side native_side_of(const native_state *st, bool positive)
{
    const uint32_t *counts = positive ? st->pos_counts : st->neg_counts;
    const uint32_t *high = st->high ? st->high + (counts - st->area) : nullptr;
    return {counts, positive ? st->pos_offset : st->neg_offset, positive ? st->pos_length : st->neg_length, nullptr,
            0,      count_load(positive ? &st->pos_inf : &st->neg_inf), high};
}
