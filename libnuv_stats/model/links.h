// Intrusive links of the model's lists: the registry's metrics and
// collectors (dlist) and a family's chains of children (hchain).
#pragma once

#include <cstdint>

#include "nuv_stats.h"

// Intrusive links. Unlinking for good writes these poison values into the
// link; nothing reads them back, they only make a use after unlink crash.
inline constexpr uintptr_t NUV_POISON_NEXT = 0x112233;
inline constexpr uintptr_t NUV_POISON_PREV = 0x445566;

inline void dlist_init(dlist_link *l) { l->next = l->prev = l; }

inline void dlist_append(dlist_link *node, dlist_link *head)
{
    dlist_link *tail = head->prev;
    head->prev = node;
    node->next = head;
    node->prev = tail;
    tail->next = node;
}

inline void dlist_unlink_(dlist_link *node)
{
    node->next->prev = node->prev;
    node->prev->next = node->next;
}

inline void dlist_remove(dlist_link *node)
{
    dlist_unlink_(node);
    node->next = reinterpret_cast<dlist_link *>(NUV_POISON_NEXT);
    node->prev = reinterpret_cast<dlist_link *>(NUV_POISON_PREV);
}

inline void dlist_remove_init(dlist_link *node)
{
    dlist_unlink_(node);
    dlist_init(node);
}

inline bool dlist_is_empty(const dlist_link *head) { return head->next == head; }

inline void dlist_detach_all(dlist_link *head)
{
    while (!dlist_is_empty(head))
        dlist_remove_init(head->next);
}

// The record whose first field is the link.
template <typename T, typename L> inline T *link_owner(L *link) { return reinterpret_cast<T *>(link); }

struct hchain_link {
    hchain_link *next;
    hchain_link **pprev; // the pointer that points at this node; null while never linked
};

inline void hchain_init_node(hchain_link *n) { n->next = nullptr, n->pprev = nullptr; }

inline void hchain_push_front(hchain_link *n, hchain_link **head)
{
    n->next = *head;
    if (n->next)
        n->next->pprev = &n->next;
    *head = n;
    n->pprev = head;
}

inline void hchain_remove(hchain_link *n)
{
    if (n->pprev) {
        *n->pprev = n->next;
        if (n->next)
            n->next->pprev = n->pprev;
    }
    n->next = reinterpret_cast<hchain_link *>(NUV_POISON_NEXT);
    n->pprev = reinterpret_cast<hchain_link **>(NUV_POISON_PREV);
}
