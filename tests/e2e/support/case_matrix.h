// The cases of a parameterised end-to-end table that a run takes.
//
// A full run takes every case of a table (scenario x direction x transport,
// corner x direction). KMCP_E2E_MATRIX=cover makes the tables that ask for
// it take a covering subset instead: every value of every dimension (each
// scenario, each direction, each transport) still runs in at least one case,
// the combinations are not all run. The sanitizer build's CI run uses it:
// the faults it looks for lie on the code paths a scenario, a direction or a
// transport takes, each of which the subset still runs; the optimised
// build's run keeps every combination.
#pragma once

#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

namespace e2e_matrix {

// True when KMCP_E2E_MATRIX is "cover".
inline bool CoverOnly() {
  const char *v = getenv("KMCP_E2E_MATRIX");
  return v != nullptr && std::string(v) == "cover";
}

// A subset of `all`, in table order, in which every value that dims(case)
// names (one string per dimension, e.g. "combo=lr") is in at least one case.
// Greedy: the next case taken is the one that covers the most values not yet
// covered, a tie going to the case whose values were taken least often, so
// that the scenarios spread over the directions rather than all taking the
// first. Deterministic, so every shard of a test program sees one table.
template <class P, class Dims>
std::vector<P> Covering(const std::vector<P> &all, Dims dims) {
  std::vector<std::vector<std::string>> values;
  std::map<std::string, unsigned> taken;  // value -> cases taken that have it
  for (const P &p : all) {
    values.push_back(dims(p));
    for (const std::string &v : values.back()) taken.emplace(v, 0);
  }
  std::vector<bool> keep(all.size(), false);
  for (;;) {
    size_t best = all.size();
    unsigned best_new = 0, best_load = 0;
    for (size_t i = 0; i < all.size(); i++) {
      if (keep[i]) continue;
      unsigned fresh = 0, load = 0;
      for (const std::string &v : values[i]) {
        fresh += taken[v] == 0;
        load += taken[v];
      }
      if (fresh > best_new || (fresh == best_new && fresh > 0 && load < best_load)) {
        best = i;
        best_new = fresh;
        best_load = load;
      }
    }
    if (best == all.size()) break;
    keep[best] = true;
    for (const std::string &v : values[best]) taken[v]++;
  }
  std::vector<P> out;
  for (size_t i = 0; i < all.size(); i++)
    if (keep[i]) out.push_back(all[i]);
  return out;
}

// `all`, or its covering subset (Covering) when CoverOnly().
template <class P, class Dims>
std::vector<P> Cases(const std::vector<P> &all, Dims dims) {
  return CoverOnly() ? Covering(all, dims) : all;
}

}  // namespace e2e_matrix
