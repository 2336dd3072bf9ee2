// The credential store on the freedesktop Secret Service, through libsecret's blocking calls.
#include <libsecret/secret.h>

#include <memory>

#include "platform/credentials.h"

namespace envelark::platform {

namespace {

// Items carry our own schema, so only entries written by us are ever found or deleted; the two
// attributes are the key's halves.
const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "org.envelark.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// The attribute table of one entry; it borrows the texts, which outlive each call.
class Attributes {
 public:
  explicit Attributes(CredentialKey key) : service_(key.service), user_(key.user) {
    g_hash_table_insert(table_.get(), const_cast<char*>("service"), service_.data());
    g_hash_table_insert(table_.get(), const_cast<char*>("user"), user_.data());
  }
  GHashTable* get() const { return table_.get(); }

 private:
  std::string service_;
  std::string user_;
  std::unique_ptr<GHashTable, TableUnref> table_{g_hash_table_new(g_str_hash, g_str_equal)};
};

// libsecret's messages describe the D-Bus call; none of them carries the secret.
std::string failure_text(const ErrorPtr& error) {
  return error && error->message ? error->message : "the Secret Service failed";
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(CredentialKey key) override {
    Attributes attributes(key);
    GError* raw = nullptr;
    ValuePtr value(secret_password_lookupv_binary_sync(schema(), attributes.get(), nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return std::unexpected(failure_text(error));
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }

  std::expected<void, std::string> write(CredentialKey key, std::string_view label,
                                         std::string_view secret) override {
    Attributes attributes(key);
    // Stored as bytes, so that what is read back is exactly what was given, NULs included.
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label_text(label);
    GError* raw = nullptr;
    gboolean stored =
        secret_password_storev_binary_sync(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                           label_text.c_str(), value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!stored) return std::unexpected(failure_text(error));
    return {};
  }

  std::expected<bool, std::string> remove(CredentialKey key) override {
    Attributes attributes(key);
    GError* raw = nullptr;
    gboolean removed = secret_password_clearv_sync(schema(), attributes.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return std::unexpected(failure_text(error));
    return removed != FALSE;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace envelark::platform
