// The blocks of a large family's children (child_slab.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/model.h"

// A child whose block lies in one of its family's slabs.
inline constexpr uint32_t NUV_METRIC_SLAB = 0x200000;
// A child's flags are read by the header's inline paths as any record's:
// the bit must be none of the public head's.
static_assert(!(NUV_METRIC_SLAB & (NUV_METRIC_HEAD_TYPE_MASK | NUV_METRIC_HEAD_LABELED | NUV_METRIC_HEAD_SCAN |
                                   NUV_METRIC_HEAD_BISECT | NUV_METRIC_HEAD_NATIVE | NUV_METRIC_HEAD_NATIVE32 |
                                   NUV_METRIC_HEAD_NATIVE_W)),
              "a library flag apart from the public ones");

// A slab's size, and its alignment: one huge page.
inline constexpr size_t CHILD_SLAB_BYTES = size_t(2) << 20;
// From this many children on, a family's new children come from its slabs.
inline constexpr int32_t CHILD_SLAB_FROM = 16384;
// Children of larger blocks stay on the heap.
inline constexpr size_t CHILD_SLAB_MAX_BLOCK = 512;

// A zeroed block of `size` bytes for a new child of f from one of f's slabs
// (the child then carries NUV_METRIC_SLAB), or null: f has fewer than
// CHILD_SLAB_FROM children or the block is larger than slabs take, and the
// child's block comes from the heap.
void *child_slab_alloc(nuv_metric_family *f, size_t size);
// Gives back the block of child c of f (a slab's or the heap's), whose
// child_count still counts it.
void child_block_free(nuv_metric_family *f, nuv_metric_l *c);

// For tests: the slabs f holds, and the children in them.
struct child_slab_figures {
    uint32_t slabs;
    uint32_t children;
};
child_slab_figures child_slab_count(const nuv_metric_family *f);
