// The safety facts of one message and their stored JSON form.
//
// Built when a message is stored, kept as JSON in the store's `safety`.`facts` column and read
// back by later re-assessments. The JSON keys and nesting are fixed: the store's queries read
// paths inside the text. Plain values; any thread may use them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace envelark::safety {

// Whether a message's authentication results prove that it comes from its From domain.
enum class AuthOutcome : std::uint8_t { Unknown, Proven, Unproven, Failed, FailedEnforced };

// "unknown", "proven", "unproven", "failed" or "failed-enforced".
std::string_view auth_outcome_name(AuthOutcome outcome);
// Exact texts only (letter case included).
std::optional<AuthOutcome> parse_auth_outcome(std::string_view text);

struct AuthFacts {
  AuthOutcome outcome = AuthOutcome::Unknown;
  std::vector<std::string> passed;  // registrable domains of passing DKIM and SPF, each once
  bool forwarded = false;           // an ARC pass vouches for the message
  friend bool operator==(const AuthFacts&, const AuthFacts&) = default;
};

// A link whose text names another site than the one it goes to.
struct LinkCheck {
  std::string url;    // the href as the browser reads it from the cleaned HTML
  std::string shown;  // registrable domain named by the link's text
  std::string host;   // where the link goes, ASCII lower case
  friend bool operator==(const LinkCheck&, const LinkCheck&) = default;
};

struct LinkFacts {
  std::uint32_t total = 0;          // http and https links, duplicates included
  std::vector<std::string> hosts;   // distinct, first appearance first, at most 60
  std::vector<LinkCheck> checks;    // one per distinct url, at most 200
  std::vector<std::string> hidden;  // hosts behind a user name and "@"
  friend bool operator==(const LinkFacts&, const LinkFacts&) = default;
};

struct AttachmentFact {
  std::string name;
  bool encrypted = false;
  friend bool operator==(const AttachmentFact&, const AttachmentFact&) = default;
};

struct Facts {
  std::optional<std::string> from_name;
  std::string from_email;
  AuthFacts auth;
  std::vector<std::string> reply_to;
  std::optional<std::string> list_id;
  LinkFacts links;
  std::vector<AttachmentFact> attachments;
  friend bool operator==(const Facts&, const Facts&) = default;
};

// Compact JSON with the keys in declared order, empty lists, absent values and false flags left
// out. None when a text is not valid UTF-8 (JSON cannot hold it): the caller then stores "{}".
std::optional<std::string> write_facts_json(const Facts& facts);

// The record a text holds, or none when the text is unreadable anywhere (not one JSON object, a
// repeated key, a wrong type, a missing required key).
std::optional<Facts> try_read_facts_json(std::string_view text);

// As above, but an unreadable text gives the whole default record.
Facts read_facts_json(std::string_view text);

// The `link_checks` column's form: an array of {"url","shown","host"} objects ("[]" when empty).
// None when a text is not valid UTF-8.
std::optional<std::string> write_link_checks_json(const std::vector<LinkCheck>& checks);

}  // namespace envelark::safety
