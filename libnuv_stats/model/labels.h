// Label text (label_text.cpp), a family's lookup index (family_index.cpp)
// and a registry's constant labels (registry_labels.cpp).
#pragma once

#include <atomic>

#include <cstdint>

#include "model/model.h"

// Label values as text (label_text.cpp).

// Length of the well-formed UTF-8 sequence starting at p (whose first byte is
// at least 0x80), or 0 when that byte begins none. Overlong forms, surrogates
// and code points above U+10FFFF are not well-formed. Stops at the first byte
// that does not fit, so it never reads past the terminator.
int utf8_valid_length(const uint8_t *p);
bool label_values_well_formed(const char *const *lvs);

// The one repair of text that is not well-formed UTF-8, for every writer of
// label values and help texts (text and protobuf) and for the stored label
// values: each byte that begins no well-formed sequence becomes U+FFFD.
// Calls out(p, n) for each run of the repaired text of s (some may be
// empty): up to its terminator, or its first len bytes when `sized`, where
// a NUL byte is replaced as well.
inline constexpr char UTF8_REPLACEMENT[] = "\xef\xbf\xbd"; // U+FFFD
template <typename Out> void utf8_repaired_runs(const char *s, Out out, bool sized = false, size_t len = 0);

// Label values given with their byte lengths (the _n operations of the
// public header): a lengths array beside the values stands for "each value
// is values[i][0, lengths[i])"; where a function also takes null for it, null
// means that each value ends at its terminator.
//
// utf8_valid_length, reading no more than avail bytes.
int utf8_valid_length_n(const uint8_t *p, size_t avail);
// label_values_well_formed of n values of the given lengths; a NUL byte is not.
bool label_values_well_formed_n(const char *const *values, const size_t *lengths, int32_t n);

template <typename Out> void utf8_repaired_runs(const char *s, Out out, bool sized, size_t len)
{
    auto p = reinterpret_cast<const uint8_t *>(s);
    auto run = p;
    const uint8_t *end = sized ? p + len : nullptr;
    while (sized ? p < end : *p != 0) {
        if (*p != 0 && *p < 0x80) {
            p++;
            continue;
        }
        int n = *p == 0 ? 0 : sized ? utf8_valid_length_n(p, size_t(end - p)) : utf8_valid_length(p);
        if (n) {
            p += n;
            continue;
        }
        out(reinterpret_cast<const char *>(run), size_t(p - run));
        out(UTF8_REPLACEMENT, sizeof UTF8_REPLACEMENT - 1);
        run = ++p;
    }
    out(reinterpret_cast<const char *>(run), size_t(p - run));
}

// The text of label values as they are written: every byte that begins no
// well-formed UTF-8 sequence becomes U+FFFD. Short texts are built in the
// object itself; values() is null-terminated and lives as long as it.
class label_values_repair {
  public:
    label_values_repair(const char *const *lvs, int32_t n);
    // n values of the given lengths; a NUL byte in one becomes U+FFFD as well.
    label_values_repair(const char *const *values, const size_t *lengths, int32_t n);
    ~label_values_repair();
    label_values_repair(const label_values_repair &) = delete;
    label_values_repair &operator=(const label_values_repair &) = delete;
    const char *const *values() const { return vector_; }

  private:
    static constexpr size_t LOCAL_BYTES = 256;
    static constexpr int32_t LOCAL_VALUES = 8;
    const char **vector_;
    char *text_;
    const char *local_vector_[LOCAL_VALUES + 1];
    char local_text_[LOCAL_BYTES];
};

// ---------------------------------------------------------------------------
// Lookup index of a family (family_index.cpp). Insert and remove keep it to
// exactly the children of the chains.
// lengths: null, or the byte lengths of values that hold no NUL byte.
nuv_metric_l *lvs_index_find(const nuv_metric_family *f, uint32_t hash, const char *const *lvs,
                             const size_t *lengths = nullptr);
void lvs_index_insert(nuv_metric_family *f, nuv_metric_l *c, uint32_t hash);
void lvs_index_remove(nuv_metric_family *f, nuv_metric_l *c);
void lvs_index_free(nuv_metric_family *f);
// The hash of a child's stored values (lvs_hash of its label values).
uint32_t child_hash(const nuv_metric_family *f, const nuv_metric_l *c);
// The slot a lookup of hash starts from in a table of mask + 1 slots.
uint32_t lvs_index_home(uint32_t hash, uint32_t mask);
// The most children one removal from an index moved into another table (its
// work beyond the removal itself), since the last reset (for tests).
extern std::atomic<uint32_t> lvs_index_removal_moved_max;

// ---------------------------------------------------------------------------
// Constant labels of a registry (registry_labels.cpp).
struct nuv_stats_labels {
    int32_t count;
    char **names;  // count copies
    char **values; // count copies
    // The pairs as the text writers put them on a line, a="x",b="y": null
    // until a writer first needs it (the escaping is the writers'), then
    // owned here.
    char *text;
};

// Ends the process when a label name of a new family is a constant label.
void registry_labels_check_family(const nuv_stats_registry *r, const char *const *label_names);
void registry_labels_free(nuv_stats_registry *r);

