// A message's MIME structure as the server describes it in BODYSTRUCTURE.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provider-imap/response.h"

namespace envelark::imap {

using Parameters = std::vector<std::pair<std::string, std::string>>;

struct Disposition {
  std::string type;
  Parameters parameters;
  friend bool operator==(const Disposition&, const Disposition&) = default;
};

// One node: a multipart node with its children, or a leaf (basic, text or message part). Fields
// the server leaves out, or writes as NIL, stay empty.
struct BodyStructure {
  std::string type;  // "multipart" for inner nodes, as the server wrote it otherwise
  std::string subtype;
  Parameters parameters;
  std::vector<BodyStructure> parts;  // a multipart node's children
  std::optional<std::string> id;
  std::optional<std::string> description;
  std::string encoding;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> lines;            // text and message parts
  std::shared_ptr<const BodyStructure> message;  // the body of an attached message/rfc822
  std::optional<Disposition> disposition;
  std::optional<std::string> md5;
  std::vector<std::string> language;
  std::optional<std::string> location;

  bool is_multipart() const { return !parts.empty(); }
};

// The structure a BODYSTRUCTURE value describes, or none when it isn't one. Servers that leave
// out optional trailing fields, or write atoms where strings belong, are read as they mean it.
std::optional<BodyStructure> parse_body_structure(const Value& value);

}  // namespace envelark::imap
