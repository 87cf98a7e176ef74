// What a stream has described: the one record that decides whether a
// family's HELP and TYPE go into a log file, for the plain pass (walk.cpp,
// walk_describe) and for the merge of gathered registries alike. A new file
// is a new stream and describes every family again, so each file imports
// with its types on its own.
#define NUV_BUG_FILE "prometheus"

#include <cstddef>

#include "exposition/exposition.h"
#include "model/tagged.h"

struct stream_descriptions {
    name_set names;
    tvec<char *> copies;  // the names' texts in the order described
    size_t committed = 0; // copies[committed..] came with the snapshot being written
    ~stream_descriptions()
    {
        for (char *c : copies)
            __nuv_free(c);
    }
};

stream_descriptions *stream_descriptions_new() { return make<stream_descriptions>(); }

void stream_descriptions_free(stream_descriptions *s) { unmake(s); }

bool stream_describe_first(stream_descriptions *s, const char *name)
{
    if (s->names.count(name))
        return false;
    char *copy = __nuv_strdup(0, NUV_SITE, 1, name);
    s->copies.push_back(copy);
    s->names.insert(copy);
    return true;
}

void stream_descriptions_commit(stream_descriptions *s) { s->committed = s->copies.size(); }

void stream_descriptions_rollback(stream_descriptions *s)
{
    while (s->copies.size() > s->committed) {
        char *c = s->copies.back();
        s->names.erase(c);
        __nuv_free(c);
        s->copies.pop_back();
    }
}
