// The Authentication-Results tokeniser, the choice of the trusted block and the reduction of
// its results to one outcome.
#include "mail-safety/auth.h"

#include <algorithm>

#include "mail-core/unicode.h"
#include "mail-safety/domains.h"
#include "mail-safety/links.h"

namespace envelark::safety {
namespace {

// Quoting keeps a value with spaces or semicolons in one word.
void append_quoted(std::string& out, char32_t c) {
  // Inside quotes, "a b;c" becomes a_b_c, so the later split at white space can't cut it.
  if (core::is_white_space(c) || c == U';') {
    out.push_back('_');
  } else {
    core::append_utf8(out, c);
  }
}

// The words are views into the given text, so the text must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  core::for_each_word(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

// "fail" is worst, "pass" best, every other word between.
int rank(std::string_view result) {
  // Words such as "softfail", "none" and "temperror" all rank 1, so a failure outweighs them and
  // they outweigh a pass.
  if (result == "fail") return 2;
  if (result == "pass") return 0;
  return 1;
}

// When a key is repeated, the first value wins. The pointer leads into the result and is valid
// only as long as that is unchanged.
const std::string* property(const MethodResult& result, std::string_view key) {
  for (const auto& [k, v] : result.properties) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string after_last_at(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return std::string(at == std::string_view::npos ? address : address.substr(at + 1));
}

std::optional<std::string> registrable_of(std::string_view text) {
  std::optional<DomainParts> parts = registrable_domain(text);
  if (!parts) return std::nullopt;
  return std::move(parts->domain);
}

// The identifier must already be lower case, since only the trusted names are lowered here. A
// subdomain counts only at a dot: "example.com" accepts "mx.example.com" but not "badexample.com".
// The size test comes first so that the index can't wrap below zero.
bool accepted_first(std::string_view id, const std::vector<std::string>& trusted_ids) {
  return std::any_of(trusted_ids.begin(), trusted_ids.end(), [&](const std::string& trusted) {
    const std::string t = core::ascii_lower(trusted);
    return id == t ||
           (id.size() > t.size() && id.ends_with(t) && id[id.size() - t.size() - 1] == '.');
  });
}

// The policy a failed DMARC result reports as published, lower case; empty when none is read.
std::string published_policy(const MethodResult& dmarc) {
  if (const std::string* value = property(dmarc, "policy.published-domain-policy"))
    return core::ascii_lower(*value);
  // Without the property, the policy is read from the comment: "p=reject dis=none" gives "reject",
  // as the first character that isn't a letter ends the word.
  const std::size_t at = dmarc.comment.find("p=");
  if (at == std::string::npos) return {};
  std::string policy;
  for (std::size_t i = at + 2; i < dmarc.comment.size(); ++i) {
    const char c = dmarc.comment[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) break;
    policy.push_back(core::ascii_lower(c));
  }
  return policy;
}

// Gathers the worst DMARC and SPF results and the domains that passed, then lets DMARC decide
// before falling back on the others. The pointers lead into the accepted headers, which must stay
// unchanged meanwhile.
AuthFacts reduce(const std::vector<AuthHeader>& accepted,
                 const std::optional<std::string>& sender) {
  AuthFacts facts;
  if (accepted.empty()) return facts;
  const MethodResult* dmarc = nullptr;
  const MethodResult* spf = nullptr;
  bool dkim_failed = false;
  for (const AuthHeader& header : accepted) {
    for (const MethodResult& r : header.results) {
      // The strict comparison keeps the first of equally bad results, so a later pass can't
      // replace a failure.
      if (r.method == "dmarc" && (!dmarc || rank(r.result) > rank(dmarc->result))) dmarc = &r;
      if (r.method == "spf" && (!spf || rank(r.result) > rank(spf->result))) spf = &r;
      if (r.method == "dkim" && r.result == "fail") dkim_failed = true;
      if (r.method == "arc" && r.result == "pass") facts.forwarded = true;
      if ((r.method == "dkim" || r.method == "spf") && r.result == "pass") {
        const std::string* value = nullptr;
        // The first key present wins, so a signature's signing domain is preferred to its
        // identity.
        for (const std::string_view key : {"header.d", "header.i", "smtp.mailfrom", "smtp.helo"}) {
          if ((value = property(r, key))) break;
        }
        if (!value) continue;
        std::optional<std::string> domain = registrable_of(after_last_at(*value));
        if (domain &&
            std::find(facts.passed.begin(), facts.passed.end(), *domain) == facts.passed.end())
          facts.passed.push_back(std::move(*domain));
      }
    }
  }
  // Both sides are registrable domains, so a pass for mail.example.com can vouch for a sender at
  // example.com.
  const bool aligned =
      sender && std::find(facts.passed.begin(), facts.passed.end(), *sender) != facts.passed.end();
  const auto fallback = [&] {
    // A pass for some other domain proves nothing about the sender, but it keeps a failed SPF or
    // DKIM result from counting as Failed.
    if (!facts.passed.empty()) return AuthOutcome::Unproven;
    if ((spf && spf->result == "fail") || dkim_failed) return AuthOutcome::Failed;
    return AuthOutcome::Unproven;
  };

  // A DMARC failure decides even when the sender's domain is among those that passed; the
  // published policy only sets how severe it is.
  if (dmarc && dmarc->result == "fail") {
    const std::string policy = published_policy(*dmarc);
    facts.outcome = policy == "reject" || policy == "quarantine" ? AuthOutcome::FailedEnforced
                                                                 : AuthOutcome::Failed;
  } else if (dmarc && dmarc->result == "pass") {
    const std::string* from = property(*dmarc, "header.from");
    // A DMARC pass counts when it names no domain, or when the sender is backed by a passed domain
    // or by header.from itself. Otherwise it speaks for another sender and the fallback decides.
    bool same = from == nullptr || aligned;
    if (!same && sender) {
      const std::optional<std::string> from_domain = registrable_of(*from);
      same = from_domain && *from_domain == *sender;
    }
    facts.outcome = same ? AuthOutcome::Proven : fallback();
  } else {
    facts.outcome = aligned ? AuthOutcome::Proven : fallback();
  }
  return facts;
}

}  // namespace

std::vector<HeaderPart> tokenise_auth_header(std::string_view value) {
  // One part exists from the start, so parts.back() is valid and callers may read parts[0] even
  // for an empty value.
  std::vector<HeaderPart> parts(1);
  int depth = 0;
  bool quoted = false;
  bool escaped = false;
  for (std::size_t i = 0; i < value.size();) {
    const core::Decoded d = core::decode_utf8(value, i);
    i += d.length;
    const char32_t c = d.code;
    // Taken anew for each character, because adding a part can move the others in memory.
    HeaderPart& part = parts.back();
    // Comes before the other branches so that an escaped quote or parenthesis changes no state.
    // Within a comment the escaped character is dropped.
    if (escaped) {
      escaped = false;
      if (depth == 0) append_quoted(part.text, c);
    } else if (c == U'"') {
      if (depth == 0) {
        quoted = !quoted;
      } else {
        part.comment.push_back('"');
      }
    } else if (c == U'\\') {
      if (depth == 0 && !quoted) {
        part.text.push_back('\\');
      } else {
        escaped = true;
      }
    } else if (quoted) {
      // Stands before the parenthesis and semicolon branches, so inside quotes neither opens a
      // comment nor starts a new part.
      append_quoted(part.text, c);
    } else if (c == U'(') {
      ++depth;
    } else if (c == U')') {
      if (depth > 0) {
        // The space keeps neighbouring comments apart: "(a)(b)" is stored as "a b ".
        part.comment.push_back(' ');
        --depth;
      } else {
        part.text.push_back(')');
      }
    } else if (depth > 0) {
      core::append_utf8(part.comment, c);
    } else if (c == U';') {
      parts.emplace_back();
    } else {
      core::append_utf8(part.text, c);
    }
  }
  return parts;
}

std::optional<AuthHeader> read_auth_header(std::string_view value) {
  std::vector<HeaderPart> parts = tokenise_auth_header(value);
  std::size_t first = 0;
  // An instance tag ("i=1", as ARC copies carry) may stand before the identifier.
  if (core::trim_white_space(parts[0].text).starts_with("i=")) first = 1;
  // A value holding only an instance tag, such as "i=1", has no second part to read.
  if (first >= parts.size()) return std::nullopt;
  const std::vector<std::string_view> id_words = words_of(parts[first].text);
  if (id_words.empty()) return std::nullopt;
  AuthHeader header;
  // Only the first word is the identifier; a version number after it is ignored.
  header.authserv_id = core::ascii_lower(id_words[0]);
  for (std::size_t p = first + 1; p < parts.size(); ++p) {
    const std::vector<std::string_view> words = words_of(parts[p].text);
    if (words.empty()) continue;
    const std::size_t eq = words[0].find('=');
    // Skips pieces without a result, such as a lone "none". The header is still returned, even
    // with no results at all.
    if (eq == std::string_view::npos) continue;
    MethodResult result;
    std::string_view method = words[0].substr(0, eq);
    // A method may carry a version: "dkim/1=pass" is stored as method dkim with result pass.
    if (const std::size_t slash = method.find('/'); slash != std::string_view::npos)
      method = method.substr(0, slash);
    result.method = core::ascii_lower(method);
    result.result = core::ascii_lower(words[0].substr(eq + 1));
    for (std::size_t w = 1; w < words.size(); ++w) {
      const std::size_t at = words[w].find('=');
      if (at == std::string_view::npos) continue;
      result.properties.emplace_back(core::ascii_lower(words[w].substr(0, at)),
                                     std::string(words[w].substr(at + 1)));
    }
    // Lowered here because published_policy looks for a lower-case "p=".
    result.comment = core::ascii_lower(parts[p].comment);
    header.results.push_back(std::move(result));
  }
  return header;
}

Facts read_auth_facts(const SafetyMessage& message, const SafetyHeaders& headers,
                      const std::vector<std::string>& trusted_ids) {
  Facts facts;
  facts.from_name = message.from_name;
  facts.from_email = message.from_email;
  facts.reply_to = headers.reply_to;
  facts.list_id = headers.list_id;
  if (message.html) facts.links = extract_links(*message.html);
  for (const std::string& name : message.attachment_names) facts.attachments.push_back({name});

  // Stays empty when the address yields no domain; then nothing can be aligned with the sender.
  std::optional<std::string> sender;
  if (std::optional<DomainParts> parts = address_domain(message.from_email))
    sender = std::move(parts->domain);

  std::vector<AuthHeader> accepted;
  // With no trusted names, nothing is accepted and reduce returns its default facts.
  if (!trusted_ids.empty()) {
    for (const std::string& value : headers.authentication_results) {
      std::optional<AuthHeader> header = read_auth_header(value);
      if (!header) continue;
      if (accepted.empty()) {
        // Headers before the first match are passed over; the match then fixes the identifier for
        // the block.
        if (accepted_first(header->authserv_id, trusted_ids))
          accepted.push_back(std::move(*header));
      } else if (header->authserv_id == accepted.front().authserv_id) {
        accepted.push_back(std::move(*header));
      } else {
        break;  // a header below the trusted block may have been added by anyone
      }
    }
  }
  facts.auth = reduce(accepted, sender);
  return facts;
}

}  // namespace envelark::safety
