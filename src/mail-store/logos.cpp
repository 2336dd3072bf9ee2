// Sender logos and their look-up times.
#include "mail-store/logos.h"

namespace envelark::store {

// Stores and reads what is known of senders' pictures in three tables: logos and look-up times
// keyed by domain, photos keyed by sender. A logo and its domain's look-up time are separate rows,
// so writing or deleting one leaves the other as it was. logo_domains_due picks the domains to
// look up, set_logo_check_after puts a domain off until later, and clear_sender_pictures empties
// all three tables together.
std::optional<SenderLogo> get_sender_logo(Connection& connection, std::string_view domain) {
  Statement select =
      connection.cached("SELECT image, kind, content_type FROM sender_logos WHERE domain = ?1");
  select.bind(1, domain);
  if (!select.step()) return std::nullopt;
  return SenderLogo{select.column_blob(0), select.column_text(1) == "favicon",
                    select.column_text(2)};
}

// The domain is stored as given, while logo_domains_due compares lower-case domains, so pass the
// form that function returned.
std::int64_t set_logo_check_after(Connection& connection, std::string_view domain,
                                  std::int64_t check_after) {
  Statement upsert = connection.prepare(
      "INSERT INTO logo_checks (domain, check_after) VALUES (?1, ?2) "
      "ON CONFLICT (domain) DO UPDATE SET check_after = excluded.check_after");
  upsert.bind_all(domain, check_after).run();
  return connection.changes();
}

std::vector<std::string> logo_domains_due(Connection& connection, std::int64_t now,
                                          std::int64_t limit) {
  Statement select = connection.cached(
      "SELECT lower(substr(m.from_email, instr(m.from_email, '@') + 1)) AS domain "
      "FROM messages m JOIN safety s ON s.message_id = m.id "
      "WHERE CASE WHEN json_valid(s.facts) THEN json_extract(s.facts, '$.auth.outcome') END "
      "= 'proven' "
      "AND domain NOT IN (SELECT domain FROM logo_checks WHERE check_after > ?1) "
      "GROUP BY domain HAVING domain <> '' ORDER BY MAX(m.sent_at) DESC LIMIT ?2");
  select.bind_all(now, limit);
  std::vector<std::string> domains;
  while (select.step()) domains.push_back(select.column_text(0));
  return domains;
}

// The look-up time in logo_checks stays, so a domain that was put off is not due any sooner for
// losing its logo.
bool delete_sender_logo(Connection& connection, std::string_view domain) {
  Statement remove = connection.prepare("DELETE FROM sender_logos WHERE domain = ?1");
  remove.bind(1, domain).run();
  return connection.changes() > 0;
}

void upsert_sender_logo(Connection& connection, std::string_view domain,
                        std::span<const std::byte> image, std::string_view kind,
                        std::string_view content_type, std::int64_t updated_at) {
  Statement upsert = connection.prepare(
      "INSERT INTO sender_logos (domain, image, kind, content_type, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (domain) DO UPDATE SET image = excluded.image, "
      "kind = excluded.kind, content_type = excluded.content_type, "
      "updated_at = excluded.updated_at");
  upsert.bind_all(domain, image, kind, content_type, updated_at);
  upsert.run();
}

std::optional<SenderPhotoRow> get_sender_photo(Connection& connection, std::string_view sender) {
  Statement select = connection.cached(
      "SELECT content_type, image, checked_at FROM sender_photos WHERE sender = ?1");
  select.bind(1, sender);
  // No row means no look-up was recorded; a row without an image means one was made and found
  // nothing.
  if (!select.step()) return std::nullopt;
  return SenderPhotoRow{select.column_opt_text(0), select.column_opt_blob(1), select.column_int(2)};
}

void upsert_sender_photo(Connection& connection, std::string_view sender,
                         std::optional<std::string_view> content_type,
                         std::optional<std::span<const std::byte>> image, std::int64_t checked_at) {
  // A look-up that found nothing overwrites an earlier photo too, since every column is taken from
  // the new row.
  Statement upsert = connection.prepare(
      "INSERT INTO sender_photos (sender, content_type, image, checked_at) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (sender) DO UPDATE SET "
      "content_type = excluded.content_type, image = excluded.image, "
      "checked_at = excluded.checked_at");
  upsert.bind_all(sender, content_type, image, checked_at);
  upsert.run();
}

void clear_sender_pictures(Connection& connection) {
  // Clearing logo_checks along with the pictures makes every proven domain due again at once.
  with_transaction(connection, [&] {
    connection.execute_batch(
        "DELETE FROM sender_photos; DELETE FROM sender_logos; DELETE FROM logo_checks");
  });
}

}  // namespace envelark::store
