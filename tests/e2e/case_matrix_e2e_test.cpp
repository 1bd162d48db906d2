// The covering subset of a case table: every value of every dimension stays
// in some kept case, the kept cases keep the table's order, and the subset
// is smaller than the table where the table has combinations to spare.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/case_matrix.h"

namespace case_matrix_e2e {
namespace {

using Case = std::vector<std::string>;  // one value per dimension

struct Table {
  const char *name;
  std::vector<Case> cases;
  size_t at_most;  // kept cases
};

std::vector<Case> Product(const std::vector<std::vector<std::string>> &dims) {
  std::vector<Case> out{{}};
  for (const auto &values : dims) {
    std::vector<Case> next;
    for (const Case &c : out)
      for (const std::string &v : values) {
        next.push_back(c);
        next.back().push_back(v);
      }
    out = next;
  }
  return out;
}

TEST(CoveringSubset, EveryValueOfEveryDimensionRunsAtLeastOnceInTableOrder) {
  // The shape of the scenario x direction x transport tables: most scenarios
  // over one transport in three directions, a few over every transport.
  std::vector<Case> scenarios;
  for (int s = 0; s < 17; s++)
    for (const char *d : {"lr", "rl", "rr"}) scenarios.push_back({"s" + std::to_string(s), d, "kmp"});
  for (int s = 0; s < 17; s += 4) {
    scenarios.push_back({"s" + std::to_string(s), "lr", "kmps"});
    scenarios.push_back({"s" + std::to_string(s), "rl", "none"});
  }
  const Table tables[] = {
      {"scenarios by direction and transport", scenarios, 17},
      {"full product", Product({{"a", "b", "c", "d", "e"}, {"ll", "lr", "rl", "rr"}}), 5},
      {"one dimension", Product({{"ll", "lr", "rl", "rr"}}), 4},
      {"one case", {{"only", "ll"}}, 1},
      {"empty", {}, 0},
  };
  for (const Table &t : tables) {
    SCOPED_TRACE(t.name);
    std::vector<size_t> index(t.cases.size());
    for (size_t i = 0; i < index.size(); i++) index[i] = i;
    const std::vector<size_t> kept =
        e2e_matrix::Covering(index, [&t](size_t i) {
          Case c = t.cases[i];
          for (size_t d = 0; d < c.size(); d++) c[d] = std::to_string(d) + "=" + c[d];
          return c;
        });
    EXPECT_LE(kept.size(), t.at_most);
    for (size_t i = 1; i < kept.size(); i++) EXPECT_LT(kept[i - 1], kept[i]) << "out of table order";
    for (size_t d = 0; !t.cases.empty() && d < t.cases[0].size(); d++) {
      std::set<std::string> all, covered;
      for (const Case &c : t.cases) all.insert(c[d]);
      for (size_t i : kept) covered.insert(t.cases[i][d]);
      EXPECT_EQ(covered, all) << "dimension " << d;
    }
  }
}

// The scenarios spread over the directions instead of all taking the first.
TEST(CoveringSubset, ValuesAreSpreadOverTheKeptCases) {
  const std::vector<Case> cases = Product({{"s0", "s1", "s2", "s3", "s4", "s5"}, {"lr", "rl", "rr"}});
  std::vector<size_t> index(cases.size());
  for (size_t i = 0; i < index.size(); i++) index[i] = i;
  std::map<std::string, int> per_direction;
  for (size_t i : e2e_matrix::Covering(index, [&cases](size_t i) {
         return std::vector<std::string>{"s=" + cases[i][0], "d=" + cases[i][1]};
       }))
    per_direction[cases[i][1]]++;
  EXPECT_EQ(per_direction, (std::map<std::string, int>{{"lr", 2}, {"rl", 2}, {"rr", 2}}));
}

}  // namespace
}  // namespace case_matrix_e2e
