// The view of a native histogram that readers outside the model take
// (native_hist.h): the one place that reads a record's windows for them.
#define NUV_BUG_FILE "native_hist"

#include "model/native_hist.h"
#include "model/thread_registry.h"

native_view native_view_of(const native_parts &p)
{
    const native_state *st = p.st;
    native_view v{};
    v.schema = st->hot.schema;
    v.zero_threshold = st->hot.zero_threshold;
    v.zero_count = count_load(&st->zero_count);
    v.nan_count = count_load(&st->nan_count);
    v.pos = {st->hot.counts, st->hot.offset, st->hot.length, nullptr, 0, count_load(&st->pos_inf)};
    v.neg = {st->neg_counts, st->neg_offset, st->neg_length, nullptr, 0, count_load(&st->neg_inf)};
    return v;
}
