// Standard containers and objects on the tagged allocator, so that what they
// hold is counted by allocation site like every other block of the library.
#pragma once

#include <cstddef>
#include <new>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nuv_io.h"

// Sends the storage of standard containers through __nuv_zmalloc and __nuv_free; make and unmake
// do the same for single objects.
template <typename T> struct tagged {
    using value_type = T;
    tagged() = default;
    // Node-based containers convert the allocator to their own node type; it has no state, so
    // nothing is copied.
    template <typename U> tagged(const tagged<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(__nuv_zmalloc(0, NUV_SITE, n, sizeof(T))); }
    void deallocate(T *p, size_t) { __nuv_free(p); }
    // Equal allocators may free each other's blocks, so a container move can take over the buffer
    // instead of moving elements.
    template <typename U> bool operator==(const tagged<U> &) const { return true; }
};
template <typename T> using tvec = std::vector<T, tagged<T>>;
using name_map = std::unordered_map<std::string_view, uint32_t, std::hash<std::string_view>,
                                    std::equal_to<std::string_view>,
                                    tagged<std::pair<const std::string_view, uint32_t>>>;
using name_set = std::unordered_set<std::string_view, std::hash<std::string_view>, std::equal_to<std::string_view>,
                                    tagged<std::string_view>>;

template <typename T, typename... A> T *make(A &&...a)
{
    return new (__nuv_zmalloc(0, NUV_SITE, 1, sizeof(T))) T(static_cast<A &&>(a)...);
}
// Takes a pointer from make with the same T, since ~T and the free both act on exactly p; null is
// ignored.
template <typename T> void unmake(T *p)
{
    if (p) {
        p->~T();
        __nuv_free(p);
    }
}
