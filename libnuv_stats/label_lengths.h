// Label values given with their byte lengths (the _n operations of the public
// header): the pieces of the one resolution in metric.cpp that read the
// values themselves. A lengths array beside the values stands for "each value
// is values[i][0, lengths[i])"; where a function also takes null for it, null
// means that each value ends at its terminator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nuv_stats_internal.h"

// The child of n values of the given lengths, through the same lookup as
// metric_l_get_or_create (which the null-terminated form is); a count other
// than the family's label count is reported as there.
nuv_metric_l *metric_l_get_or_create_n(nuv_metric *family, const char *const *values, const size_t *lengths,
                                       int32_t n);
// lvs_hash of the values; *unusual tells whether any byte is at or above
// 0x80 or is NUL, which a null-terminated value cannot hold.
uint32_t lvs_hash_scan_n(const char *const *values, const size_t *lengths, int32_t n, bool *unusual);
// label_values_well_formed of the values; a NUL byte is not.
bool label_values_well_formed_n(const char *const *values, const size_t *lengths, int32_t n);
// utf8_valid_length, reading no more than avail bytes.
int utf8_valid_length_n(const uint8_t *p, size_t avail);
