// Writing and reading an account's stored secret.
#include "mail-sync/credentials.h"

#include <fmt/format.h>

#include <array>
#include <set>

#include "mail-core/json.h"
#include "mail-core/json_writer.h"

namespace envelark::sync {

namespace {

namespace json = core::json;

// Turns an account's secret into JSON for the credential store and back. Saving goes through save,
// which builds the entry's key and writes the output of secret_json. Loading reads the same key
// and hands the text to parse_secret, which refuses repeated names before it tries the two forms.
// Results are returned as std::expected, so a missing entry, a store failure and unreadable text
// all reach the caller as error strings.
constexpr std::string_view kNoEntry = "No matching credential found";
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Secret";
// Either form is flat; anything nested deeper is no secret of ours.
constexpr std::size_t kMaxDepth = 16;

// Saving, loading and deleting all build their key here; if one differed, it would miss the entry
// the others use.
platform::CredentialKey key_of(const std::string& user) { return {kCredentialService, user}; }

std::expected<void, std::string> save(platform::CredentialStore& store, std::int64_t account_id,
                                      const Secret& secret) {
  std::string user = credential_user(account_id);
  return store.write(key_of(user), fmt::format("Envelark account {}", account_id),
                     secret_json(secret));
}

// The text under `name`, when the object has one there.
const std::string* text_member(const json::Value& object, std::string_view name) {
  const json::Value* value = json::find(object, name).value;
  return value ? value->string() : nullptr;
}

// A missing or non-text grant member isn't an error by itself, it just leads on to the password.
// With {"password":"pw","clientId":"c"}, refresh_token is null, so the result is Password "pw".
std::optional<Secret> from_object(const json::Value& object) {
  const std::string* client_id = text_member(object, "clientId");
  const std::string* refresh_token = text_member(object, "refreshToken");
  const std::string* scope = text_member(object, "scope");
  if (client_id && refresh_token && scope) return Grant{*client_id, *refresh_token, *scope};
  if (const std::string* password = text_member(object, "password")) return Password{*password};
  return std::nullopt;
}

std::optional<Secret> from_array(const json::Value::Array& items) {
  std::array<const std::string*, 3> texts{};
  // Checked before the loop, which would otherwise write past the three slots of texts.
  if (items.size() != 1 && items.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < items.size(); ++i) {
    texts[i] = items[i].string();
    if (!texts[i]) return std::nullopt;
  }
  // Position stands in for the key names: client id, refresh token, scope. ["c","r","s"] gives the
  // same grant as the object form.
  if (items.size() == 3) return Grant{*texts[0], *texts[1], *texts[2]};
  return Password{*texts[0]};
}

}  // namespace

std::string secret_json(const Secret& secret) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  if (const auto* grant = std::get_if<Grant>(&secret)) {
    out.string("clientId", grant->client_id);
    out.string("refreshToken", grant->refresh_token).string("scope", grant->scope);
  } else {
    out.string("password", std::get<Password>(secret).password);
  }
  out.end_object();
  return text;
}

std::expected<Secret, std::string> parse_secret(std::string_view text) {
  auto parsed = json::parse(text, kMaxDepth);
  // The parser's own message quotes the text near the fault, which may be part of a password.
  if (!parsed) {
    if (parsed.error().too_deep) return std::unexpected("the stored secret nests too deeply");
    return std::unexpected(
        fmt::format("the stored secret is not JSON (at byte {})", parsed.error().position));
  }
  std::optional<Secret> secret;
  if (const json::Value::Object* members = parsed->object()) {
    // The views point into parsed, which outlives the set. This runs before from_object, whose
    // lookups by name wouldn't reveal a repeat.
    std::set<std::string_view> seen;
    for (const json::Member& member : *members) {
      if (!seen.insert(member.name).second)
        return std::unexpected(fmt::format("duplicate field `{}`", member.name));
    }
    secret = from_object(*parsed);
  } else if (const json::Value::Array* items = parsed->array()) {
    secret = from_array(*items);
  }
  // A bare string, number or null is neither object nor array, so it arrives here with secret
  // still empty.
  if (!secret) return std::unexpected(std::string(kNoVariant));
  return std::move(*secret);
}

std::string credential_user(std::int64_t account_id) {
  return fmt::format("account-{}", account_id);
}

std::expected<void, std::string> save_password(platform::CredentialStore& store,
                                               std::int64_t account_id, std::string_view password) {
  return save(store, account_id, Password{std::string(password)});
}

std::expected<void, std::string> save_grant(platform::CredentialStore& store,
                                            std::int64_t account_id, const Grant& grant) {
  return save(store, account_id, grant);
}

std::expected<void, std::string> delete_account_secret(platform::CredentialStore& store,
                                                       std::int64_t account_id) {
  std::string user = credential_user(account_id);
  // Two layers: the outer one tells whether the store call worked, the inner one whether there was
  // an entry to remove.
  auto removed = store.remove(key_of(user));
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) return std::unexpected(std::string(kNoEntry));
  return {};
}

std::expected<Secret, std::string> load_account_secret(platform::CredentialStore& store,
                                                       std::int64_t account_id) {
  std::string user = credential_user(account_id);
  auto stored = store.read(key_of(user));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The read succeeded but found no entry. This must be tested before the double dereference
  // below.
  if (!*stored) return std::unexpected(std::string(kNoEntry));
  return parse_secret(**stored);
}

}  // namespace envelark::sync
