// The tests' schema checker: what it accepts, what it says about what it doesn't, and the
// schemas it refuses to read.
#include "app-startup/schema_test_support.h"

#include <gtest/gtest.h>

namespace envelark::app::testing {
namespace {

// A document of the generator's shape: records closed, unions as anyOf, tuples as item lists.
constexpr std::string_view kDocument = R"({
  "definitions": {
    "Id": {"type": "number"},
    "Role": {"type": "string", "enum": ["inbox", "trash"]},
    "Person": {"type": "object",
               "properties": {"name": {"type": ["string", "null"]}, "email": {"type": "string"}},
               "required": ["name", "email"], "additionalProperties": false},
    "Cursor": {"type": "array", "items": [{"$ref": "#/definitions/Id"}, {"type": "integer"}],
               "minItems": 2, "maxItems": 2},
    "State": {"anyOf": [
      {"type": "object", "properties": {"state": {"type": "string", "const": "idle"}},
       "required": ["state"], "additionalProperties": false},
      {"type": "object", "properties": {"state": {"type": "string", "const": "failed"},
                                        "reason": {"type": "string"}},
       "required": ["state", "reason"], "additionalProperties": false}]},
    "NoArgs": {"type": "object", "additionalProperties": {"not": {}}},
    "People": {"type": "array", "items": {"$ref": "#/definitions/Person"}},
    "MaybeId": {"$ref": "#/definitions/Id", "nullable": true},
    "Either": {"oneOf": [{"type": "number"}, {"type": "integer"}]},
    "Open": {"type": "object", "additionalProperties": {"type": "boolean"}},
    "Nothing": false,
    "a/b": {"const": 7}
  }
})";

// One check: a pointer into kDocument, the value as JSON text, and the complaints expected, where
// an empty list means that the value fits.
struct Case {
  std::string_view pointer;
  std::string_view value;
  // Compared as a whole, so wording, number and order of the lines all count. A change to a
  // message in the checker has to be made here too.
  std::vector<std::string> complaints;
};

TEST(SchemaChecker, SaysWhereAndWhatDoesNotFit) {
  // One checker serves all cases, as checking leaves it unchanged.
  SchemaChecker checker(parse_json(kDocument));
  // Most definitions have a fitting value next to ones that fail in a single way, so a wrong
  // complaint points at one rule. In `Cursor`, 7.0 passes as an integer and 7.5 doesn't, while the
  // two length cases show that tuple positions and item counts are checked separately. The pointer
  // `a~1b` reaches the key `a/b`, and 7.0 matches its constant 7 because numbers compare by value.
  const std::vector<Case> cases{
      {"#/definitions/Id", "3", {}},
      {"#/definitions/Id", "-2.5", {}},
      {"#/definitions/Id", "\"3\"", {"$: expected number, found string \"3\""}},
      {"#/definitions/Role", "\"trash\"", {}},
      {"#/definitions/Role", "\"bin\"", {R"($: "bin" is not one of ["inbox", "trash"])"}},
      {"#/definitions/Person", R"({"email":"a@b","name":null})", {}},
      {"#/definitions/Person", R"({"email":"a@b"})", {R"($: required key "name" is missing)"}},
      {"#/definitions/Person",
       R"({"name":"A","email":"a@b","mail":"x"})",
       {R"($: key "mail" is not declared)"}},
      {"#/definitions/Person",
       R"({"name":"A","email":"a@b","email":"c@d"})",
       {R"($: key "email" appears twice)"}},
      {"#/definitions/Person",
       R"({"name":5,"email":"a@b"})",
       {"$.name: expected string or null, found integer `5`"}},
      {"#/definitions/People",
       R"([{"name":null,"email":"a@b"},{"name":null,"email":false}])",
       {"$[1].email: expected string, found boolean `false`"}},
      {"#/definitions/People", "{}", {"$: expected array, found map"}},
      {"#/definitions/Cursor", "[100, 7]", {}},
      {"#/definitions/Cursor", "[100, 7.0]", {}},
      {"#/definitions/Cursor",
       "[100, 7.5]",
       {"$[1]: expected integer, found floating point `7.5`"}},
      {"#/definitions/Cursor", "[100]", {"$: 1 items, at least 2 expected"}},
      {"#/definitions/Cursor", "[1, 2, 3]", {"$: 3 items, at most 2 expected"}},
      {"#/definitions/State", R"({"state":"idle"})", {}},
      {"#/definitions/State", R"({"state":"failed","reason":"No network"})", {}},
      // The variant its tag names is the one whose complaint is shown.
      {"#/definitions/State",
       R"({"state":"failed","why":"No network"})",
       {"$: fits none of the 2 choices; the nearest says:",
        R"(  $: required key "reason" is missing)", R"(  $: key "why" is not declared)"}},
      {"#/definitions/State",
       R"({"state":"off"})",
       {"$: fits none of the 2 choices; the nearest says:",
        R"(  $.state: "off" where "idle" is expected)"}},
      {"#/definitions/NoArgs", "{}", {}},
      {"#/definitions/NoArgs", R"({"id":1})", {R"($: key "id" is not declared)"}},
      {"#/definitions/MaybeId", "null", {}},
      {"#/definitions/MaybeId", "true", {"$: expected number, found boolean `true`"}},
      {"#/definitions/Either", "1.5", {}},
      {"#/definitions/Either", "2", {"$: fits 2 of the choices where one is expected"}},
      {"#/definitions/Open", R"({"a":true,"b":1})", {"$.b: expected boolean, found integer `1`"}},
      {"#/definitions/Nothing", "1", {"$: nothing is allowed here"}},
      {"#/definitions/a~1b", "7", {}},
      {"#/definitions/a~1b", "7.0", {}},
      {"#/definitions/a~1b", "8", {"$: 8 where 7 is expected"}},
  };
  // A mismatch doesn't stop the loop, so one run shows all the cases that differ; the pointer and
  // value printed with it tell which they are.
  for (const Case& c : cases)
    EXPECT_EQ(checker.check(parse_json(c.value), c.pointer), c.complaints)
        << c.pointer << " " << c.value;
}

// These are faults of the schema and not of the value, so they must come as an exception. A
// returned complaint would look as if the value had been judged.
TEST(SchemaChecker, RefusesSchemasItCannotRead) {
  SchemaChecker checker(parse_json(kDocument));
  // In order: an unknown keyword, a reference to a missing definition, a reference outside the
  // document, an unknown type, an empty list of choices, and a schema that is itself a string. The
  // value is a string, so it would satisfy the `type` of the first schema; it is the `pattern`
  // beside it that has to be refused.
  for (std::string_view schema :
       {R"({"type":"string","pattern":"^a"})", R"({"$ref":"#/definitions/Missing"})",
        R"({"$ref":"other.json#/x"})", R"({"type":"date"})", R"({"anyOf":[]})", R"("string")"})
    EXPECT_THROW(checker.check_against(parse_json("\"a\""), parse_json(schema)), SchemaError)
        << schema;
  // `Loop` refers to itself and so can be looked up without an error, but following it never
  // reaches an end. The depth rises from 0 with each step, 64 is still let through, and the call
  // at 65 throws instead of using up the stack.
  SchemaChecker looping(parse_json(R"({"definitions":{"Loop":{"$ref":"#/definitions/Loop"}}})"));
  EXPECT_THROW(looping.check(parse_json("1"), "#/definitions/Loop"), SchemaError);
}

}  // namespace
}  // namespace envelark::app::testing
