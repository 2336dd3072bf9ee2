// How much of mail.db each kind of data takes: free pages, named b-trees, each account's mail.
//
// The storage-use command combines these figures with file sizes. They need SQLite's `dbstat`
// table and `octet_length` function, which the store's own SQLite build has. Either connection
// serves; nothing here writes or opens a transaction.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mail-store/connection.h"

namespace envelark::store {

// The bytes held by the file's free pages: freelist_count times page_size (each taken as 0
// below 1).
std::uint64_t free_page_bytes(Connection& connection);

// The pages of every table and index whose name matches one of the LIKE patterns, in bytes.
// A b-tree that two patterns match counts twice; "messages_fts%" counts the full-text index's
// shadow tables.
std::int64_t table_bytes(Connection& connection, std::span<const std::string> patterns);

struct AccountMailBytes {
  std::int64_t account_id = 0;
  std::int64_t message_count = 0;
  // Bytes of subject, snippet and the body's text and HTML of the account's messages.
  std::uint64_t bytes = 0;
  friend bool operator==(const AccountMailBytes&, const AccountMailBytes&) = default;
};

// One row per account that has messages, in the order the grouped query yields them.
std::vector<AccountMailBytes> account_mail_bytes(Connection& connection);

}  // namespace envelark::store
