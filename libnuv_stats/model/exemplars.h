// Exemplars (exemplars.cpp): the latest one per bucket of a histogram and
// per counter, plain or child, kept apart from the records so that a value
// operation without one costs nothing more. A record that ever got one
// carries NUV_METRIC_EXEMPLARS; its set is found through its registry's
// table (by the record's address) and goes with the record.
#pragma once

#include "model/model.h"

inline constexpr uint32_t NUV_METRIC_EXEMPLARS = 0x20000;
// The characters (code points) of an exemplar's label names and values together.
inline constexpr uint32_t EXEMPLAR_MAX_CHARS = 128;

// The times an exemplar may carry, in seconds since the epoch: those of a
// protobuf Timestamp, from 0001-01-01 to the end of 9999 (a NaN is none of
// them). The protobuf writer relies on it to convert the seconds.
inline constexpr double EXEMPLAR_MIN_TIMESTAMP = -62135596800.0, EXEMPLAR_END_TIMESTAMP = 253402300800.0;

struct exemplar_slot {
    char *text;      // npairs pairs "name\0value\0", owned; null: no exemplar
    uint32_t npairs;
    uint32_t cap;    // bytes of text
    double value;
    double timestamp; // seconds since the epoch
};

// A counter's one slot, or a histogram's one per bucket (classic buckets and
// the last one above them; a native histogram without classic bounds has
// the one).
struct exemplar_set {
    const nuv_metric *rec;
    uint32_t nslots;
    exemplar_slot slots[];
};

struct exemplar_table;

// The set of a record, or null.
const exemplar_set *exemplars_of(const nuv_metric *rec);
// Called when a record with NUV_METRIC_EXEMPLARS is freed.
void exemplars_forget(const nuv_metric *rec);
// Frees a registry's table (its registry's names go).
void exemplars_free_table(exemplar_table *t);
// Where the registry keeps its table (in its name table); null while the
// registry files no metric.
exemplar_table **registry_exemplar_table(nuv_stats_registry *r);

// The pairs of a slot, in order.
template <typename Fn> void exemplar_pairs(const exemplar_slot &s, Fn fn)
{
    const char *p = s.text;
    for (uint32_t i = 0; i < s.npairs; i++) {
        const char *name = p;
        p += __builtin_strlen(p) + 1;
        const char *value = p;
        p += __builtin_strlen(p) + 1;
        fn(name, value);
    }
}
