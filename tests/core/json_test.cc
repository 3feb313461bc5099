/*
 * Tests the JSON Writer, which streams values into compact or indented text, and its AppendString
 * escaping. It also tests the readers ParseFirst, ParseWhole and Parse with ParseOptions, and
 * ObjectReader, which decodes named fields of a parsed object into typed variables. ObjectReader
 * reports each problem through a Decoding, which keeps the first error and can be subclassed to
 * reword errors. readRecord is the shared harness: it parses the text, asks for every field of
 * Record through one reader, and returns the Decoding's error. Worded shows the hooks a caller can
 * override.
 */
#include <gtest/gtest.h>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace velko::core::json {
namespace {

std::string sampleDocument(bool indent) {
  // Every writer method is used once in a fixed order. Key and the value calls return the writer
  // for chaining, Raw inserts text verbatim, and Take returns the built text.
  Writer w(indent);
  w.BeginObject();
  w.Key("name").String("Mirevant");
  w.Key("bytes").Uint(18446744073709551615ull);
  w.Key("delta").Int(-42);
  w.Key("on").Bool(true);
  w.Key("none").Null();
  w.Key("empty_list").BeginArray().EndArray();
  w.Key("empty_map").BeginObject().EndObject();
  w.Key("list").BeginArray().Int(1).String("two").BeginObject().Key("k").Bool(false).EndObject().EndArray();
  w.Key("raw").Raw("[1,2]");
  w.EndObject();
  return w.Take();
}

TEST(JSONWriter, IndentedLikeMarshalIndent) {
  // Indented output uses two spaces per level and ": " after keys. Empty containers stay as "[]"
  // and "{}", and Raw text is not reformatted.
  EXPECT_EQ(sampleDocument(true),
            "{\n"
            "  \"name\": \"Mirevant\",\n"
            "  \"bytes\": 18446744073709551615,\n"
            "  \"delta\": -42,\n"
            "  \"on\": true,\n"
            "  \"none\": null,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"two\",\n"
            "    {\n"
            "      \"k\": false\n"
            "    }\n"
            "  ],\n"
            "  \"raw\": [1,2]\n"
            "}");
  EXPECT_EQ(sampleDocument(true), sampleDocument(true)) << "the same calls give the same bytes";
}

TEST(JSONWriter, Compact) {
  EXPECT_EQ(sampleDocument(false),
            R"({"name":"Mirevant","bytes":18446744073709551615,"delta":-42,"on":true,"none":null,)"
            R"("empty_list":[],"empty_map":{},"list":[1,"two",{"k":false}],"raw":[1,2]})");
  EXPECT_EQ(Writer(false).BeginObject().EndObject().str(), "{}");
  EXPECT_EQ(Writer(true).BeginArray().EndArray().str(), "[]");
  EXPECT_EQ(Writer(true).String("top").str(), "\"top\"");
}

TEST(JSONWriter, EscapesTextTheWayTheFilesExpect) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x98", R"("\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, want);
    // Keys are escaped the same way, and what we write reads back.
    std::string doc = Writer(false).BeginObject().Key(in).String(in).EndObject().Take();
    auto parsed = ParseFirst(doc);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 1u);
    // The single member's key and value were escaped from the same input, so they must decode back
    // to equal text.
    EXPECT_EQ(parsed->begin().value().get<std::string>(), parsed->begin().key());
  }
}

TEST(JSONReader, ParseFirstReadsOnlyTheFirstValue) {
  // ParseFirst stops after the first complete value and ignores whatever follows. ParseWhole
  // accepts only input followed by nothing but whitespace, so of these cases only "null", whose
  // input equals its output, passes both.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1} trailing garbage {{{)", R"({"a":1})"},
      {R"([1,2]]]])", "[1,2]"},
      {"  \n\"text\" 12", "\"text\""},
      {"{}\n{\"second\":true}\n", "{}"},
      {"null", "null"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto j = ParseFirst(in);
    ASSERT_TRUE(j.has_value()) << j.error().message();
    EXPECT_EQ(j->dump(), want);
    // A whole document may not go on after its value.
    EXPECT_EQ(ParseWhole(in).has_value(), in == want);
  }
  auto whole = ParseWhole(" {\"a\":[1]} \n");
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->dump(), R"({"a":[1]})");
}

TEST(JSONReader, BrokenInputFailsCleanly) {
  // Empty input, truncation, trailing commas, a leading zero, single quotes and malformed UTF-8
  // must all fail. Each message begins with "json: " and does not carry the exception tag of the
  // library underneath.
  const std::string cases[] = {
      "", "   ", "{", R"({"a":)", R"({"a":1)", R"({"a":1,)", "[1,2", R"("unterminated)", "tru", "{'a':1}",
      R"({"a":1,})", "[01]", "\"bad \xff utf8\"", R"({"a" 1})",
  };
  for (const auto& in : cases) {
    SCOPED_TRACE(in);
    auto j = ParseFirst(in);
    ASSERT_FALSE(j.has_value()) << j->dump();
    EXPECT_EQ(j.error().message().rfind("json: ", 0), 0u) << j.error().message();
    EXPECT_EQ(j.error().message().find("[json.exception"), std::string::npos) << j.error().message();
  }
}

TEST(JSONReader, NestingBeyondTheLimitIsRefused) {
  auto nested = [](int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); };
  // Exactly kMaxDepth levels parse; one more is refused with the depth message, which states the
  // limit as 256.
  EXPECT_TRUE(ParseFirst(nested(kMaxDepth)).has_value());
  auto deep = ParseFirst(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "json: nesting deeper than 256 levels");

  std::string objects;
  for (int i = 0; i <= kMaxDepth; ++i) objects += R"({"a":)";
  EXPECT_FALSE(ParseFirst(objects + "1" + std::string(kMaxDepth + 1, '}')).has_value());

  // A mebibyte of openers neither crashes nor builds a huge tree.
  auto flood = ParseFirst(std::string(1 << 20, '['));
  ASSERT_FALSE(flood.has_value());
  EXPECT_EQ(flood.error().message(), "json: nesting deeper than 256 levels");
}

struct Record {
  // The defaults ("keep", and 7 in each number) show which fields a decode left untouched.
  std::string name = "keep";
  bool on = false;
  int64_t big = 7;
  int small = 7;
  uint64_t size = 7;
  double ratio = 0;
  std::optional<int64_t> maybe;
  std::optional<int> maybeSmall;
  std::optional<bool> flag;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
};

// Every field is asked for once, present or not, so a strict decoding knows the whole set of keys.
// The reader sits in its own block so it is closed before d.err() is read. Object, ObjectList and
// ObjectMap hand the callback a child reader whose path extends the parent's, as "items[0].id" in
// the errors shows.
Error readRecord(const std::string& text, Record& r, Decoding& d) {
  auto j = ParseFirst(text);
  if (!j) return j.error();
  {
    ObjectReader o(d, *j, "");
    o.String("name", r.name);
    o.Bool("on", r.on);
    o.Int("big", r.big);
    o.Int("small", r.small);
    o.Uint("size", r.size);
    o.Double("ratio", r.ratio);
    o.OptInt("maybe", r.maybe);
    o.OptInt("maybe_small", r.maybeSmall);
    o.OptBool("flag", r.flag);
    o.StringList("tags", r.tags);
    o.StringMap("env", r.env);
    o.Object("nested", [](ObjectReader& n) {
      std::string x;
      n.String("x", x);
    });
    o.ObjectList("items", [](size_t, ObjectReader& n) {
      int id = 0;
      n.Int("id", id);
    });
    o.ObjectMap("engines", [](const std::string&, ObjectReader& n) {
      int port = 0;
      n.Int("port", port);
    });
  }
  return d.err();
}

// Builds a fresh Decoding, lenient unless strict is asked for.
Error readRecord(const std::string& text, Record& r, bool strict = false) {
  Decoding d(strict);
  return readRecord(text, r, d);
}

TEST(ObjectReader, ReadsTypedFields) {
  Record r;
  // Strict decoding succeeds because every key here is asked for. The null entry in items is
  // skipped, and INT64_MIN and UINT64_MAX come through exactly.
  Error err = readRecord(R"({"name":"Mirevant","on":true,"big":-9223372036854775808,"small":-5,)"
                         R"("size":18446744073709551615,"ratio":0.5,"maybe":0,"flag":false,)"
                         R"("tags":["a","b"],"env":{"K":"V"},"items":[{"id":1},null],"engines":{"llama":{"port":8080}}})",
                         r, /*strict=*/true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.name, "Mirevant");
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.big, INT64_MIN);
  EXPECT_EQ(r.small, -5);
  EXPECT_EQ(r.size, UINT64_MAX);
  EXPECT_EQ(r.ratio, 0.5);
  ASSERT_TRUE(r.maybe.has_value());
  EXPECT_EQ(*r.maybe, 0) << "a present zero is not absent";
  EXPECT_FALSE(r.maybeSmall.has_value()) << "an absent optional stays absent";
  EXPECT_EQ(r.flag, std::optional<bool>(false));
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.env, (std::map<std::string, std::string>{{"K", "V"}}));
}

TEST(ObjectReader, NullLeavesTheFieldAsItWas) {
  Record r;
  r.tags = {"old"};
  // null leaves each field as it was: the string, the number and the list keep their old values,
  // the optional stays absent, and the nested callback finds nothing to read.
  Error err = readRecord(R"({"name":null,"big":null,"maybe":null,"tags":null,"nested":null})", r, true);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(r.name, "keep");
  EXPECT_EQ(r.big, 7);
  EXPECT_FALSE(r.maybe.has_value());
  EXPECT_EQ(r.tags, (std::vector<std::string>{"old"}));
}

TEST(ObjectReader, WrongTypesAndNumbersNameTheKey) {
  // Each error names the path and the wanted type. Numbers are shown as read, but a value in float
  // form shows with a point ("1e2" as 100.0), and 2^64, too large for uint64, shows as a double.
  // Integer fields refuse any float form, even 1.0, and int fields stay in the 32-bit range. A
  // non-object entry in a list is named by its type alone, and a top-level array has no path at
  // all.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":5})", R"(json: cannot decode number 5 into "name" (string))"},
      {R"({"on":"yes"})", R"(json: cannot decode string into "on" (bool))"},
      {R"({"big":1.5})", R"(json: cannot decode number 1.5 into "big" (64-bit integer))"},
      {R"({"big":1.0})", R"(json: cannot decode number 1.0 into "big" (64-bit integer))"},
      {R"({"big":1e2})", R"(json: cannot decode number 100.0 into "big" (64-bit integer))"},
      {R"({"big":9223372036854775808})",
       R"(json: cannot decode number 9223372036854775808 into "big" (64-bit integer))"},
      {R"({"size":18446744073709551616})",
       R"(json: cannot decode number 1.8446744073709552e+19 into "size" (unsigned 64-bit integer))"},
      {R"({"size":-1})", R"(json: cannot decode number -1 into "size" (unsigned 64-bit integer))"},
      {R"({"small":2147483648})", R"(json: cannot decode number 2147483648 into "small" (integer))"},
      {R"({"small":-2147483649})", R"(json: cannot decode number -2147483649 into "small" (integer))"},
      {R"({"maybe":"1"})", R"(json: cannot decode string into "maybe" (64-bit integer))"},
      {R"({"maybe_small":0.1})", R"(json: cannot decode number 0.1 into "maybe_small" (integer))"},
      {R"({"ratio":true})", R"(json: cannot decode bool into "ratio" (number))"},
      {R"({"tags":"a"})", R"(json: cannot decode string into "tags" (array of strings))"},
      {R"({"tags":["a",2]})", R"(json: cannot decode number 2 into "tags[1]" (string))"},
      {R"({"env":{"K":1}})", R"(json: cannot decode number 1 into "env.K" (string))"},
      {R"({"nested":[]})", R"(json: cannot decode array into "nested" (object))"},
      {R"({"nested":{"x":false}})", R"(json: cannot decode bool into "nested.x" (string))"},
      {R"({"items":[{"id":"one"}]})", R"(json: cannot decode string into "items[0].id" (integer))"},
      {R"({"items":[3]})", R"(json: cannot decode number into "items[0]" (object))"},
      {R"({"engines":{"llama":{"port":-1.5}}})",
       R"(json: cannot decode number -1.5 into "engines.llama.port" (integer))"},
      {R"([1])", R"(json: cannot decode array into an object)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Record r;
    EXPECT_EQ(readRecord(in, r).message(), want);
  }
}

TEST(ObjectReader, StrictModeNamesTheUnknownKey) {
  // Unknown keys are named with their full path, and matching is case-sensitive, so "Name" is
  // unknown. Lenient decoding ignores them all.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":"x","extra":1})", R"(json: unknown field "extra")"},
      {R"({"Name":"x"})", R"(json: unknown field "Name")"},
      {R"({"nested":{"x":"a","y":1}})", R"(json: unknown field "nested.y")"},
      {R"({"items":[{"id":1},{"id":2,"more":true}]})", R"(json: unknown field "items[1].more")"},
      {R"({"engines":{"llama":{"port":1,"host":"x"}}})", R"(json: unknown field "engines.llama.host")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Record r;
    EXPECT_EQ(readRecord(in, r, true).message(), want);
    Record lenient;
    EXPECT_FALSE(readRecord(in, lenient, false)) << "only strict decoding refuses unknown keys";
  }
}

// A decoding that words its errors by what it is told, as a reader for
// people does.
class Worded : public Decoding {
 public:
  // Strict, and RefuseNull turns null in any non-optional field or object into an error through
  // WrongType or NotAnObject.
  Worded() : Decoding(/*strict=*/true) { RefuseNull(); }
  Error WrongType(const std::string& path, const Json& value, std::string_view want) const override {
    return Error(fmt::format("{}: {} is no {}", path, TypeName(value), want));
  }
  Error NotAnObject(const std::string& path, const Json& value) const override {
    return Error(fmt::format("{}: {} is no object", path.empty() ? "top" : path, TypeName(value)));
  }
  // known holds the keys asked for at that level; they are joined with commas here.
  Error UnknownField(const std::string& path, std::string_view key, const std::vector<std::string>& known) const override {
    std::string names;
    for (const auto& k : known) names += (names.empty() ? "" : ",") + k;
    return Error(fmt::format("{}: {} unknown among {}", path, key, names));
  }
};

TEST(ObjectReader, ADecodingWordsItsErrorsAndMayRefuseNull) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"name":null})", "name: null is no string"},
      {R"({"on":null})", "on: null is no bool"},
      {R"({"tags":[null]})", "tags[0]: null is no string"},
      {R"({"nested":null})", "nested: null is no object"},
      {R"({"items":[{"id":1},null]})", "items[1]: null is no object"},
      {R"({"engines":{"llama":null}})", "engines.llama: null is no object"},
      {R"({"nested":[]})", "nested: array is no object"},
      {R"({"nested":{"x":"a","y":1}})", "nested.y: y unknown among x"},
      // Every key asked for counts as known, once, in the order asked.
      {R"({"nmae":"x"})",
       "nmae: nmae unknown among name,on,big,small,size,ratio,maybe,maybe_small,flag,tags,env,nested,items,engines"},
      // Optional values may still be null.
      {R"({"maybe":null,"maybe_small":null,"flag":null})", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Record r;
    Worded d;
    // Each case gets a fresh Worded, because a Decoding keeps the first error it sees.
    EXPECT_EQ(readRecord(in, r, d).message(), want);
  }
  Record r;
  Worded d;
  Json top = Json::array();
  // Building a reader over a non-object reports at once through NotAnObject. The empty path is
  // shown as "top" by this rewording.
  ObjectReader o(d, top, "");
  EXPECT_EQ(d.err().message(), "top: array is no object");
}

TEST(JSONReader, ParsePlacesTheFaultAndFindsKeysNamedTwice) {
  struct Case {
    std::string in;
    ParseOptions options;
    size_t line = 0, column = 0;
    std::string reason = {};  // the start of it; empty: parses
    std::string duplicate = {};
  };
  const Case cases[] = {
      {"{\n  \"a\": 1,\n}", {}, 3, 1, "syntax error while parsing object key"},
      {"[1,\n 2,\n  x]", {}, 3, 3, "syntax error while parsing value"},
      {R"({"a":1} x)", {.whole = true}, 1, 9, "syntax error"},
      {R"({"a":1} x)", {}},
      {R"({"a":1,"a":2})", {.uniqueKeys = true}, 0, 0, "the key \"a\" appears twice in one object", "a"},
      {R"({"a":1,"a":2})", {}},
      {R"({"a":{"b":1},"b":[{"b":2},{"b":3}]})", {.uniqueKeys = true}},
      {R"({"o":{"k":1,"k":2},"p":{"q":1,"q":1}})", {.uniqueKeys = true}, 0, 0, "the key", "k"},
      // A broken document is broken first; the repeated key is not the news.
      {R"({"a":1,"a":2,)", {.uniqueKeys = true}, 1, 14, "syntax error"},
      {std::string(300, '['), {.whole = true}, 0, 0, "nesting deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = Parse(c.in, c.options);
    if (c.reason.empty()) {
      EXPECT_TRUE(doc.has_value()) << doc.error().message;
      continue;
    }
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().line, c.line);
    EXPECT_EQ(doc.error().column, c.column);
    // Only the start of the reason is compared, so the rest of the wording may vary.
    EXPECT_EQ(doc.error().reason.rfind(c.reason, 0), 0u) << doc.error().reason;
    EXPECT_EQ(doc.error().duplicate, c.duplicate);
    EXPECT_EQ(doc.error().message.find("[json.exception"), std::string::npos) << doc.error().message;
  }
}

TEST(ObjectReader, FirstErrorWins) {
  Record r;
  // The first error, on "name", wins: the later bad "on" and the unknown "extra" are not reported.
  Error err = readRecord(R"({"name":1,"on":2,"extra":3})", r, true);
  EXPECT_EQ(err.message(), R"(json: cannot decode number 1 into "name" (string))");
}

}  // namespace
}  // namespace velko::core::json
