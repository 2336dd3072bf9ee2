// A JSON Schema checker for tests: the part of draft 7 that the page's generated command schema
// uses (type, properties, required, additionalProperties, items, minItems, maxItems, enum, const,
// anyOf, oneOf, allOf, not, $ref into the document, and OpenAPI's nullable).
//
// A keyword outside that part is refused rather than passed over, so that a schema the checker
// can't read fails loudly instead of letting everything through.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_tree.h"

namespace envelark::app::testing {

// A schema the checker refuses to read: an unknown keyword, a $ref that leads nowhere.
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SchemaChecker {
 public:
  // `document` is the whole schema file; $refs are JSON pointers into it ("#/definitions/Id").
  explicit SchemaChecker(Json document) : document_(std::move(document)) {}

  // What is wrong with `value` against the schema at `pointer`, one line each, every line
  // starting with where in the value it is ("$", "$[0].statusDetail"); empty when it fits.
  // Throws SchemaError for a schema it can't read.
  std::vector<std::string> check(const Json& value, std::string_view pointer) const;
  // The same against a schema given as a value (its $refs still point into the document).
  std::vector<std::string> check_against(const Json& value, const Json& schema) const;

  // The schema at a JSON pointer into the document; throws SchemaError when there is none.
  const Json& at(std::string_view pointer) const;

 private:
  // Whether one of the choice's keys holds, as a `const`, the value the value has there.
  bool names_tag_of(const Json& value, const Json& choice) const;
  void check_into(const Json& value, const Json& schema, const std::string& where,
                  std::vector<std::string>& complaints, int depth) const;

  Json document_;
};

}  // namespace envelark::app::testing
