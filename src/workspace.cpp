// Run workspace: the one owner of the solver's scratch memory. Every piece
// of code that needs scratch arrays (the Runge-Kutta stages, switch
// location, the driver, the ring's append copies, the output row, the lag
// probes) asks for its group here; the group is one zero-filled allocation
// that the caller cuts into its named arrays. A group is re-made only when
// its size or shape key changes, so a run allocates nothing per step, and
// workspace_release() is the one path that frees it all: at the end of every
// run and on every way out of an abandoned one.
#include "morvenal.h"

#include <cstdlib>

namespace {

struct group_memory {
    double *memory;
    size_t doubles;  // what the group was made for
    long key;        // shape key of the caller (what the doubles are cut into)
};

group_memory groups[WS_GROUPS] = {};

}  // namespace

extern "C" double *workspace_fit(int group, size_t doubles, long key) {
    group_memory &g = groups[group];
    if (g.memory != nullptr && g.doubles == doubles && g.key == key)
        return g.memory;
    free(g.memory);
    g.memory = nullptr;
    g.doubles = 0;
    // At least one element, so that an empty group is never mistaken for a
    // failed allocation.
    g.memory = (double *)calloc(doubles > 0 ? doubles : 1, sizeof(double));
    if (g.memory == nullptr) Rf_error("memory allocation failed");
    g.doubles = doubles;
    g.key = key;
    return g.memory;
}

extern "C" double *workspace_grow(int group, size_t doubles) {
    group_memory &g = groups[group];
    if (g.memory != nullptr && g.doubles >= doubles) return g.memory;
    size_t want = g.doubles > 0 ? g.doubles : 64;
    while (want < doubles) want *= 2;
    double *grown = (double *)realloc(g.memory, want * sizeof(double));
    if (grown == nullptr) Rf_error("memory allocation failed");
    g.memory = grown;
    g.doubles = want;
    g.key = -1;
    return g.memory;
}

extern "C" void workspace_release(void) {
    for (int i = 0; i < WS_GROUPS; i++) {
        free(groups[i].memory);
        groups[i] = group_memory{nullptr, 0, 0};
    }
}
