// The schema checker of the tests.
#include "app-startup/schema_test_support.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>

namespace envelark::app::testing {

namespace {

// $refs that lead back to themselves would otherwise recurse without end.
constexpr int kMaxDepth = 64;

// check_into() throws for a keyword that isn't listed here, so a name may be added only together
// with the code that checks it, unless it merely annotates.
const std::set<std::string_view> kKeywords{
    "type",    "nullable",    "properties", "required",    "additionalProperties",
    "items",   "minItems",    "maxItems",   "enum",        "const",
    "anyOf",   "oneOf",       "allOf",      "not",
    "$ref",  // the rest only annotate
    "$schema", "definitions", "title",      "description", "$comment"};

// Brings the three number alternatives to one type, so that 7 and 7.0 compare equal. Empty for a
// value that isn't a number.
std::optional<double> number_of(const Json& value) {
  if (auto* i = std::get_if<std::int64_t>(&value.value)) return static_cast<double>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&value.value)) return static_cast<double>(*u);
  if (auto* d = std::get_if<double>(&value.value)) return *d;
  return std::nullopt;
}

// Equality as `const` and `enum` need it: numbers by value, arrays in order, objects whatever the
// order of their keys.
bool same_json(const Json& a, const Json& b) {
  std::optional<double> x = number_of(a), y = number_of(b);
  // If just one side is a number the result is false. This comes before the index check, which
  // would tell an integer 7 from a floating point 7.0.
  if (x || y) return x && y && *x == *y;
  // From here on both sides hold the same alternative, so the accessors on `b` below can be
  // dereferenced without a check.
  if (a.value.index() != b.value.index()) return false;
  if (const Json::Array* left = a.array()) {
    const Json::Array& right = *b.array();
    return std::ranges::equal(*left, right, same_json);
  }
  if (const Json::Object* left = a.object()) {
    const Json::Object& right = *b.object();
    if (left->size() != right.size()) return false;
    return std::ranges::all_of(*left, [&](const JsonMember& member) {
      const Json* other = core::json::find(b, member.name).value;
      return other && same_json(member.value, *other);
    });
  }
  if (const std::string* text = a.string()) return *text == *b.string();
  if (const bool* on = a.boolean()) return *on == *b.boolean();
  return true;  // both null
}

bool has_kind(const Json& value, std::string_view kind) {
  if (kind == "null") return value.is_null();
  if (kind == "boolean") return value.boolean() != nullptr;
  if (kind == "object") return value.object() != nullptr;
  if (kind == "array") return value.array() != nullptr;
  if (kind == "string") return value.string() != nullptr;
  if (kind == "number") return number_of(value).has_value();
  if (kind == "integer") {
    if (std::holds_alternative<std::int64_t>(value.value) ||
        std::holds_alternative<std::uint64_t>(value.value))
      return true;
    const double* d = std::get_if<double>(&value.value);
    // A floating point number without a fraction is an integer too: 7.0 passes, 7.5 doesn't.
    // Infinity equals its own truncation, hence the finite check.
    return d && std::isfinite(*d) && std::trunc(*d) == *d;
  }
  // A misspelt type in a schema ends up here and throws, where returning false would blame the
  // value.
  throw SchemaError(fmt::format("unknown type \"{}\"", kind));
}

// A value as a complaint shows it: strings quoted, other plain values as written.
std::string shown(const Json& value) {
  if (const std::string* text = value.string()) return core::json::quote(*text);
  if (value.is_null()) return "null";
  if (const bool* on = value.boolean()) return *on ? "true" : "false";
  if (auto* i = std::get_if<std::int64_t>(&value.value)) return std::to_string(*i);
  if (auto* u = std::get_if<std::uint64_t>(&value.value)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&value.value)) return float_text(*d);
  // Arrays and objects are described in brief and not written out.
  return describe_found(value);
}

std::string shown_list(const Json::Array& values) {
  std::string out;
  for (const Json& value : values) out += (out.empty() ? "" : ", ") + shown(value);
  return "[" + out + "]";
}

// Null when the schema doesn't have the keyword, which callers take as no constraint.
const Json* keyword(const Json& schema, std::string_view name) {
  return core::json::find(schema, name).value;
}

std::uint64_t count_of(const Json& value, std::string_view name) {
  // Accepts the unsigned alternative alone, so a negative number, a fraction or a string as a
  // limit throws.
  auto* u = std::get_if<std::uint64_t>(&value.value);
  if (!u) throw SchemaError(fmt::format("\"{}\" is not a count", name));
  return *u;
}

// `false`, or `{"not": {}}` as generators write it: no value fits.
bool refuses_everything(const Json& schema) {
  if (const bool* on = schema.boolean()) return !*on;
  const Json::Object* members = schema.object();
  // With another member beside `not`, the schema isn't recognised here. It then goes through
  // check_into(), which still complains, but at the field's own path and in other words.
  if (!members || members->size() != 1 || (*members)[0].name != "not") return false;
  const Json::Object* inner = (*members)[0].value.object();
  // An empty schema fits everything, so its negation fits nothing.
  return inner && inner->empty();
}

}  // namespace

// Used to pick which failed choice to report, and has no say in whether a value fits.
bool SchemaChecker::names_tag_of(const Json& value, const Json& choice) const {
  const Json* properties = keyword(choice, "properties");
  // A choice is often just a reference, so its properties are looked up one step further. A
  // reference found behind that one isn't followed.
  if (const Json* ref = keyword(choice, "$ref"); ref && ref->string())
    properties = keyword(at(*ref->string()), "properties");
  if (!properties || !properties->object() || !value.object()) return false;
  for (const JsonMember& property : *properties->object()) {
    const Json* tag = keyword(property.value, "const");
    const Json* given = core::json::find(value, property.name).value;
    // One matching `const` is enough: a value with `"state":"failed"` names the choice that has
    // `failed` as the constant for `state`.
    if (tag && given && same_json(*tag, *given)) return true;
  }
  return false;
}

// Follows the pointer one token at a time; a bare `#` has no tokens and gives the whole document.
// The result refers into the checker's own document, so it must not outlive the checker.
const Json& SchemaChecker::at(std::string_view pointer) const {
  if (!pointer.starts_with('#')) throw SchemaError(fmt::format("$ref {} is not local", pointer));
  const Json* node = &document_;
  std::string_view rest = pointer.substr(1);
  while (!rest.empty()) {
    if (rest.front() != '/') throw SchemaError(fmt::format("$ref {} is not a pointer", pointer));
    rest.remove_prefix(1);
    // The last token has no slash after it; the search then gives npos, which is cut to the
    // remaining length.
    std::size_t end = std::min(rest.find('/'), rest.size());
    std::string token;
    for (std::size_t i = 0; i < end; ++i) {
      if (rest[i] == '~' && i + 1 < end && (rest[i + 1] == '0' || rest[i + 1] == '1')) {
        // `~1` stands for a slash and `~0` for a tilde, so `a~1b` finds the key `a/b`. Tokens are
        // split before this step, so an escaped slash doesn't end one. A single pass turns `~01`
        // into `~1` and not into a slash.
        token += rest[++i] == '0' ? '~' : '/';
      } else {
        token += rest[i];
      }
    }
    rest.remove_prefix(end);
    if (node->object()) {
      node = core::json::find(*node, token).value;
    } else if (const Json::Array* items = node->array()) {
      std::size_t index = 0;
      auto [end_of, error] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The token has to be a number to its last character and within the array. `1x`, an empty
      // token or an index past the end leads nowhere.
      node = error == std::errc{} && end_of == token.data() + token.size() && index < items->size()
                 ? &(*items)[index]
                 : nullptr;
    } else {
      node = nullptr;
    }
    // Checked after each token, because the next round dereferences the node.
    if (!node) throw SchemaError(fmt::format("$ref {} leads nowhere", pointer));
  }
  return *node;
}

std::vector<std::string> SchemaChecker::check(const Json& value, std::string_view pointer) const {
  return check_against(value, at(pointer));
}

std::vector<std::string> SchemaChecker::check_against(const Json& value, const Json& schema) const {
  std::vector<std::string> complaints;
  check_into(value, schema, "$", complaints, 0);
  return complaints;
}

// Appends what is wrong with the value to `complaints` and throws for a fault in the schema.
// Adding nothing means that the value fits, which is how `anyOf`, `oneOf` and `not` read the
// result of a nested call.
void SchemaChecker::check_into(const Json& value, const Json& schema, const std::string& where,
                               std::vector<std::string>& complaints, int depth) const {
  // The depth grows by one for each nested field, item, choice or reference, so deeply nested
  // values count towards the limit as well as loops.
  if (depth > kMaxDepth) throw SchemaError("the schema's $refs nest too deep");
  if (const bool* on = schema.boolean()) {
    if (!*on) complaints.push_back(where + ": nothing is allowed here");
    return;
  }
  const Json::Object* members = schema.object();
  if (!members) throw SchemaError(where + ": a schema is an object or a boolean");
  // Comes before `nullable` and `type` can return, so an unknown keyword is refused whatever the
  // value is. Parts of the schema that no value reaches aren't looked at.
  for (const JsonMember& member : *members)
    if (!kKeywords.contains(member.name))
      throw SchemaError(fmt::format("the checker doesn't know the keyword \"{}\"", member.name));

  // Returns before the reference and the type are looked at, as these would reject null: `MaybeId`
  // refers to a number and still takes null.
  if (const Json* nullable = keyword(schema, "nullable");
      nullable && nullable->boolean() && *nullable->boolean() && value.is_null())
    return;
  // Doesn't return afterwards: keywords beside the reference apply in addition to it.
  if (const Json* ref = keyword(schema, "$ref")) {
    if (!ref->string()) throw SchemaError("$ref is not a string");
    check_into(value, at(*ref->string()), where, complaints, depth + 1);
  }

  if (const Json* type = keyword(schema, "type")) {
    std::vector<std::string> kinds;
    if (const std::string* one = type->string()) {
      kinds.push_back(*one);
    } else if (const Json::Array* several = type->array()) {
      for (const Json& kind : *several) {
        if (!kind.string()) throw SchemaError("a type is not a string");
        kinds.push_back(*kind.string());
      }
    } else {
      throw SchemaError("\"type\" is neither a string nor a list");
    }
    // With several types listed, one that fits is enough.
    if (std::ranges::none_of(kinds,
                             [&](const std::string& kind) { return has_kind(value, kind); })) {
      std::string wanted;
      for (const std::string& kind : kinds) wanted += (wanted.empty() ? "" : " or ") + kind;
      complaints.push_back(
          fmt::format("{}: expected {}, found {}", where, wanted, describe_found(value)));
      return;  // what follows would only restate it
    }
  }

  if (const Json* choices = keyword(schema, "enum")) {
    if (!choices->array()) throw SchemaError("\"enum\" is not a list");
    if (std::ranges::none_of(*choices->array(),
                             [&](const Json& choice) { return same_json(value, choice); }))
      complaints.push_back(fmt::format("{}: {} is not one of {}", where, shown(value),
                                       shown_list(*choices->array())));
  }
  if (const Json* only = keyword(schema, "const"); only && !same_json(value, *only))
    complaints.push_back(
        fmt::format("{}: {} where {} is expected", where, shown(value), shown(*only)));

  if (const Json::Object* fields = value.object()) {
    // The parsed object keeps repeated keys as separate members, so they can be found here. The
    // set is used again for `required`.
    std::set<std::string_view> seen;
    for (const JsonMember& field : *fields)
      if (!seen.insert(field.name).second)
        complaints.push_back(fmt::format("{}: key \"{}\" appears twice", where, field.name));
    if (const Json* required = keyword(schema, "required")) {
      if (!required->array()) throw SchemaError("\"required\" is not a list");
      for (const Json& name : *required->array()) {
        if (!name.string()) throw SchemaError("a required name is not a string");
        if (!seen.contains(*name.string()))
          complaints.push_back(
              fmt::format("{}: required key \"{}\" is missing", where, *name.string()));
      }
    }
    const Json* properties = keyword(schema, "properties");
    if (properties && !properties->object()) throw SchemaError("\"properties\" is not an object");
    // Without this keyword, undeclared keys are accepted unchecked.
    const Json* others = keyword(schema, "additionalProperties");
    for (const JsonMember& field : *fields) {
      std::string inner = where + "." + field.name;
      if (const Json* declared =
              properties ? core::json::find(*properties, field.name).value : nullptr) {
        check_into(field.value, *declared, inner, complaints, depth + 1);
      } else if (others && refuses_everything(*others)) {
        // Reported at the object and by key, which reads better than the complaint that nothing is
        // allowed at the field's own path.
        complaints.push_back(fmt::format("{}: key \"{}\" is not declared", where, field.name));
      } else if (others) {
        check_into(field.value, *others, inner, complaints, depth + 1);
      }
    }
  }

  if (const Json::Array* elements = value.array()) {
    if (const Json* items = keyword(schema, "items")) {
      if (const Json::Array* positions = items->array()) {
        // A list of schemas describes a tuple by position. Stops at the shorter of the two,
        // leaving missing and surplus elements to `minItems` and `maxItems`.
        for (std::size_t i = 0; i < elements->size() && i < positions->size(); ++i)
          check_into((*elements)[i], (*positions)[i], fmt::format("{}[{}]", where, i), complaints,
                     depth + 1);
      } else {
        for (std::size_t i = 0; i < elements->size(); ++i)
          check_into((*elements)[i], *items, fmt::format("{}[{}]", where, i), complaints,
                     depth + 1);
      }
    }
    if (const Json* least = keyword(schema, "minItems");
        least && elements->size() < count_of(*least, "minItems"))
      complaints.push_back(fmt::format("{}: {} items, at least {} expected", where,
                                       elements->size(), count_of(*least, "minItems")));
    if (const Json* most = keyword(schema, "maxItems");
        most && elements->size() > count_of(*most, "maxItems"))
      complaints.push_back(fmt::format("{}: {} items, at most {} expected", where, elements->size(),
                                       count_of(*most, "maxItems")));
  }

  if (const Json* all = keyword(schema, "allOf")) {
    if (!all->array()) throw SchemaError("\"allOf\" is not a list");
    // All parts share the caller's list, so the complaints of several parts add up.
    for (const Json& part : *all->array()) check_into(value, part, where, complaints, depth + 1);
  }
  for (std::string_view name : {"anyOf", "oneOf"}) {
    const Json* choices = keyword(schema, name);
    if (!choices) continue;
    // An empty list would also leave no nearest choice to pick below.
    if (!choices->array() || choices->array()->empty())
      throw SchemaError(fmt::format("\"{}\" is not a list of choices", name));
    // Complaints are kept apart by choice, so those of a rejected choice don't count against a
    // value that fits another.
    std::vector<std::vector<std::string>> outcomes;
    for (const Json& choice : *choices->array()) {
      outcomes.emplace_back();
      check_into(value, choice, where, outcomes.back(), depth + 1);
    }
    auto fits = std::ranges::count_if(outcomes, [](const auto& found) { return found.empty(); });
    // Several fits are fine for `anyOf`. Under `oneOf` they are an error: 2 fits both `number` and
    // `integer`.
    if (name == "oneOf" && fits > 1) {
      complaints.push_back(
          fmt::format("{}: fits {} of the choices where one is expected", where, fits));
    } else if (fits == 0) {
      // The nearest choice is the variant the value's tag names, else the one with the fewest
      // complaints: it says what is wrong far better than the whole list would.
      std::vector<std::pair<bool, std::size_t>> distance;
      // Pairs compare by the tag first, and false sorts before true, so a choice named by its tag
      // wins over one with fewer complaints. For `{"state":"failed","why":"No network"}` both
      // variants of `State` have two complaints; the tag picks `failed`, where a tie would go to
      // `idle`, listed first.
      for (std::size_t i = 0; i < outcomes.size(); ++i)
        distance.emplace_back(!names_tag_of(value, (*choices->array())[i]), outcomes[i].size());
      const auto& nearest = outcomes[std::ranges::min_element(distance) - distance.begin()];
      complaints.push_back(fmt::format("{}: fits none of the {} choices; the nearest says:", where,
                                       outcomes.size()));
      // Indented under the heading line; a union inside a union is indented once more.
      for (const std::string& line : nearest) complaints.push_back("  " + line);
    }
  }
  if (const Json* excluded = keyword(schema, "not")) {
    // A list of its own, because complaints from the excluded schema are the good outcome and are
    // dropped.
    std::vector<std::string> found;
    check_into(value, *excluded, where, found, depth + 1);
    if (found.empty()) complaints.push_back(where + ": fits what `not` excludes");
  }
}

}  // namespace envelark::app::testing
