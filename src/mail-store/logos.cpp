// Sender logos and their look-up times.
#include "mail-store/logos.h"

namespace envelark::store {

std::optional<SenderLogo> get_sender_logo(Connection& connection, std::string_view domain) {
  Statement select =
      connection.cached("SELECT image, kind, content_type FROM sender_logos WHERE domain = ?1");
  select.bind(1, domain);
  if (!select.step()) return std::nullopt;
  return SenderLogo{select.column_blob(0), select.column_text(1) == "favicon",
                    select.column_text(2)};
}

std::int64_t set_logo_check_after(Connection& connection, std::string_view domain,
                                  std::int64_t check_after) {
  Statement upsert = connection.prepare(
      "INSERT INTO logo_checks (domain, check_after) VALUES (?1, ?2) "
      "ON CONFLICT (domain) DO UPDATE SET check_after = excluded.check_after");
  upsert.bind_all(domain, check_after).run();
  return connection.changes();
}

}  // namespace envelark::store
