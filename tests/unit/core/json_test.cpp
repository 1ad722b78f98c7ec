#include "core/json.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(RawObjectMembersTest, KeepsExactValueText) {
  const std::string text =
      "  {\"id\" : \"1\",\n"
      "   \"payload\" :  {\"a\": [1, 2 ,{\"b\":\"}]\"}] ,\n\t\"c\" : \"x\\\"}y\" }  ,\n"
      "   \"s\":\"br{ace[\\\\\", \"n\": -1.5e3 ,\"t\":true,\"z\":null,\n"
      "   \"k\\u0065y\": [ ],\n"
      "   \"id\":\"2\"}\n";
  auto members = rawObjectMembers(text);
  ASSERT_TRUE(members.ok()) << members.error().message();
  const auto& m = *members;
  EXPECT_EQ(m.size(), 7u);
  EXPECT_EQ(m.at("payload"), "{\"a\": [1, 2 ,{\"b\":\"}]\"}] ,\n\t\"c\" : \"x\\\"}y\" }");
  EXPECT_EQ(m.at("id"), "\"2\"");  // a later duplicate wins
  EXPECT_EQ(m.at("s"), "\"br{ace[\\\\\"");
  EXPECT_EQ(m.at("n"), "-1.5e3");
  EXPECT_EQ(m.at("t"), "true");
  EXPECT_EQ(m.at("z"), "null");
  EXPECT_EQ(m.at("key"), "[ ]");  // names are decoded
  // The spans point into the caller's text.
  EXPECT_GE(m.at("payload").data(), text.data());
  EXPECT_LT(m.at("payload").data(), text.data() + text.size());
}

TEST(RawObjectMembersTest, EmptyObject) {
  auto members = rawObjectMembers(" { } ");
  ASSERT_TRUE(members.ok()) << members.error().message();
  EXPECT_TRUE(members->empty());
}

TEST(RawObjectMembersTest, RejectsAnythingButOneObject) {
  const char* bad[] = {
      "",
      "[1,2]",
      "\"text\"",
      "42",
      "null",
      "{\"a\":1",
      "{\"a\":1} {}",
      "{'a':1}",
      "\xef\xbb\xbf{\"a\":1}",  // byte order mark
  };
  for (const char* text : bad) {
    EXPECT_FALSE(rawObjectMembers(text).ok()) << text;
  }
}

TEST(JsonTest, DumpIsCompactAndEscapesHtmlCharacters) {
  Json v;
  v["z<key>"] = "<a href=\"x\">&amp;</a>";
  v["a"] = Json::array({1, true, nullptr});
  EXPECT_EQ(dumpJson(v),
            "{\"z\\u003ckey\\u003e\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\","
            "\"a\":[1,true,null]}");
  // The escapes read back as the original characters.
  auto back = parseJson(dumpJson(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

TEST(JsonTest, DumpReplacesInvalidUtf8) {
  Json v = {{"name",
             "a\xff"
             "b"},
            {"ok", "\xc3\xa9"}};
  std::string text = dumpJson(v);
  auto back = parseJson(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ((*back)["name"],
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ((*back)["ok"], "\xc3\xa9");
}

TEST(JsonTest, ParseErrorsAreValues) {
  auto r = parseJson("{\"a\":");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().message().empty());
}

TEST(JsonTest, RefusesDeepNestingAnywhere) {
  auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parseJson(deep(kMaxJsonDepth)).ok());
  for (const std::string& text : {deep(kMaxJsonDepth + 1), deep(100000),
                                  "{\"a\":" + deep(200) + "}", std::string(100000, '[')}) {
    auto r = parseJson(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("nesting deeper than 128 levels"), std::string::npos)
        << r.error().message();
    EXPECT_FALSE(parseSortedJson(text).ok());
    EXPECT_FALSE(rawObjectMembers("{\"p\":" + text + "}").ok());
  }
}

TEST(JsonTest, WideObjectsKeepOrderAndLaterDuplicatesWin) {
  // Enough members that the builder indexes them; duplicates before and
  // after the index exists.
  std::string text = "{\"dup\":1";
  for (int i = 0; i < 50000; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"dup\":2,\"k7\":\"seven\",\"k49999\":null}";
  auto r = parseJson(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 50001u);
  auto it = r->begin();
  EXPECT_EQ(it.key(), "dup");
  EXPECT_EQ(*it, 2);
  EXPECT_EQ((++it).key(), "k0");
  EXPECT_EQ((*r)["k7"], "seven");
  EXPECT_TRUE((*r)["k49999"].is_null());
  EXPECT_EQ((*r)["k49998"], 49998);
  // A small object finds its duplicates by scanning.
  auto small = parseJson(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(dumpJson(*small), R"({"a":3,"b":2})");
}

TEST(JsonTest, FirstValueIgnoresTheRest) {
  auto r = parseFirstJsonValue("{\"a\":1}\n{garbage");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)["a"], 1);
  EXPECT_FALSE(parseJson("{\"a\":1}\n{garbage").ok());
}

}  // namespace
}  // namespace orvane
