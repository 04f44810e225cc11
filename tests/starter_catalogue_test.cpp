// The starter catalogue shipped in rules/ must load whole and cover every action and univers.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "rules.h"

namespace {

TEST(StarterCatalogue, LoadsAndCoversEveryActionAndCategory) {
  // The starter rules are read from the source tree's rules folder. On failure the assertion
  // prints the loader's message.
  auto rules = qv::load_rules_from(std::filesystem::path(QUORVANE_SOURCE_DIR) / "rules");
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  ASSERT_FALSE(rules->empty());

  // Each set gathers one field over every rule. Names and explanations must also be non-empty for
  // each rule.
  std::set<std::string> actions, categories, risks;
  for (const qv::Rule& rule : *rules) {
    actions.insert(std::string(qv::action_type(rule.action)));
    categories.insert(rule.category);
    risks.insert(rule.risk);
    EXPECT_FALSE(rule.name.empty()) << rule.id;
    EXPECT_FALSE(rule.explanation.empty()) << rule.id;
  }
  // Set equality fails on a missing value and on an unexpected one alike. Risks only need to
  // include the three levels.
  const std::set<std::string> all_actions = {"delete_files",           "empty_recycle_bin", "command",
                                             "delete_registry_values", "remove_ads",        "sql_delete"};
  const std::set<std::string> all_categories = {"confidentialite", "navigateur", "systeme",
                                                "explorateur",     "reseau",     "developpement"};
  EXPECT_EQ(actions, all_actions);
  EXPECT_EQ(categories, all_categories);
  EXPECT_TRUE(risks.contains("faible") && risks.contains("moyen") && risks.contains("eleve"));
}

}  // namespace
