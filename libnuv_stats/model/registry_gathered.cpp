// Which registries of a loop are gathered into an exporter, so that one
// finished while still gathered is refused at nuv_stats_registry_fini
// rather than read by the next publication after it is gone. A thread
// registry counts its exporters itself (registry_thread::added); the model
// sees no exporter record, so the gathering notes each loop's registry here.
#define NUV_BUG_FILE "metric"

#include <algorithm>
#include <mutex>

#include "model/model.h"
#include "model/tagged.h"

namespace {

std::mutex gathered_mu;
// One entry per exporter a registry is added to; few, and looked at only when
// a registry is added, removed or finished.
tvec<const nuv_stats_registry *> *gathered;

} // namespace

void registry_gathered_note(const nuv_stats_registry *r, bool added)
{
    std::lock_guard<std::mutex> lock(gathered_mu);
    if (added) {
        if (!gathered)
            gathered = make<tvec<const nuv_stats_registry *>>();
        gathered->push_back(r);
        return;
    }
    auto at = gathered ? std::find(gathered->begin(), gathered->end(), r) : tvec<const nuv_stats_registry *>::iterator();
    NUV_ASSERT(gathered && at != gathered->end());
    gathered->erase(at);
    if (gathered->empty()) {
        // Nothing is left behind once no registry is gathered.
        unmake(gathered);
        gathered = nullptr;
    }
}

bool registry_gathered(const nuv_stats_registry *r)
{
    std::lock_guard<std::mutex> lock(gathered_mu);
    return gathered && std::find(gathered->begin(), gathered->end(), r) != gathered->end();
}
