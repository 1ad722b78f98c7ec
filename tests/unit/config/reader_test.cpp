/*
 * Exercises the YAML reader and writer as a pair: text is parsed into a Node tree, emitted, and
 * parsed again, with the same expectations applied to both trees. Further tests fix which input
 * fails, what empty input yields, and the order of emitted keys.
 */
#include "config/reader.h"

#include <gtest/gtest.h>

namespace orvane::config {
namespace {

TEST(Yaml, ScalarsKeepTheirTypeThroughWriteAndRead) {
  auto parsed = parseYamlMap(
      "Text_True: \"true\"\n"
      "bool: TRUE\n"
      "num: 0x1F\n"
      "real: 2.50\n"
      "quoted_num: '010'\n"
      "empty: ''\n"
      "nothing:\n"
      "pem: |\n  line1\n  line2\n"
      "list: [a, 1]\n"
      "Section:\n  Inner: x\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();

  // Round 0 checks the hand-written source and round 1 the emitter's output; if emitYaml dropped
  // the quotes around true, round 1 would see a Bool instead of Text.
  for (int round = 0; round < 2; ++round) {
    const Node& m = *parsed;
    ASSERT_NE(m.get("text_true"), nullptr) << "keys are stored in lower case";
    EXPECT_EQ(m.get("text_true")->kind, Node::Kind::Text);
    EXPECT_EQ(m.get("bool")->kind, Node::Kind::Bool);
    EXPECT_EQ(m.get("num")->integer, 31);
    EXPECT_DOUBLE_EQ(m.get("real")->real, 2.5);
    EXPECT_EQ(m.get("quoted_num")->kind, Node::Kind::Text);
    EXPECT_EQ(m.get("quoted_num")->text, "010");
    EXPECT_EQ(m.get("empty")->kind, Node::Kind::Text);
    EXPECT_EQ(m.get("nothing")->kind, Node::Kind::Null);
    EXPECT_EQ(m.get("pem")->text, "line1\nline2\n");
    EXPECT_EQ(m.get("list")->items.size(), 2u);
    EXPECT_EQ(m.get("section")->get("inner")->text, "x");
    // Replaces the tree that m refers to, so m must not be used after this.
    parsed = parseYamlMap(emitYaml(*parsed));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  }
}

TEST(Yaml, RejectsMalformedDocumentsAndNonMappingRoots) {
  auto bad = parseYamlMap("a: [b\n");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(bad.error().message().rfind("yaml: line ", 0), 0u) << bad.error().message();
  EXPECT_FALSE(parseYamlMap("- a\n- b\n").ok());
  auto empty = parseYamlMap("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->fields.empty());
}

TEST(Yaml, EmitSortsKeys) {
  Node m = Node::Map();
  m.put("zeta", Node::Int(1));
  m.put("alpha", Node::Text("x"));
  EXPECT_EQ(emitYaml(m), "alpha: x\nzeta: 1\n");
}

}  // namespace
}  // namespace orvane::config
