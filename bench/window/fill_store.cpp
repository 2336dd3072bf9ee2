// Writes a mail store for the window benchmark: one account with its usual folders and a few
// thousand generated messages (the store benchmarks' corpus), as a data folder's "mail.db".
//
//   window_bench_store FILE [MESSAGES]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <span>
#include <string>

#include "../store/corpus.h"
#include "mail-store/ingest.h"
#include "mail-store/schema.h"

int main(int argc, char** argv) try {
  using namespace envelark;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s FILE [MESSAGES]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");

  store::StoreConnections store = store::open_store(file);
  store::Connection& db = store.writer;
  // No servers: the account is only read, nothing syncs it.
  db.execute_batch(
      "INSERT INTO accounts (id, label, address, service, glyph, hue, chroma) VALUES "
      "(1, 'Home', 'me@home.example', 'imap', 'home', 245, 0.14);"
      "INSERT INTO folders (id, account_id, remote_id, role, name) VALUES "
      "(1, 1, 'INBOX', 'inbox', 'Inbox'), (2, 1, 'Archive', 'archive', 'Archive'),"
      "(3, 1, 'Sent', 'sent', 'Sent'), (4, 1, 'Receipts', 'custom', 'Receipts')");
  bench::CorpusShape shape;
  shape.messages = argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 5'000;
  shape.folder_ids = {1, 2, 3, 4};
  auto corpus = bench::make_corpus(shape, "me@home.example");
  std::span<const store::NewMessage> all(corpus);
  for (std::size_t at = 0; at < all.size(); at += 500)
    store::store_message(db, all.subspan(at, std::min<std::size_t>(500, all.size() - at)));
  db.execute_batch("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)");
  store::close_connection(store.reader);
  store::close_connection(store.writer);
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "window_bench_store: %s\n", error.what());
  return 1;
}
