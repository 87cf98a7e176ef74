// A host's source that opts out of the inline paths: the operations are the
// exported functions themselves.
#define NUV_STATS_NO_INLINE
#include "inline_exported.h"

#if defined(nuv_stats_observev) || defined(nuv_stats_addv) || defined(nuv_stats_setv)
#error "NUV_STATS_NO_INLINE leaves the operations to the exported functions"
#endif

void exported_observev(nuv_metric *m, const char *const *lvs, double v) { nuv_stats_observev(m, lvs, v); }
void exported_addv(nuv_metric *m, const char *const *lvs, double amount) { nuv_stats_addv(m, lvs, amount); }
void exported_setv(nuv_metric *m, const char *const *lvs, double v) { nuv_stats_setv(m, lvs, v); }
