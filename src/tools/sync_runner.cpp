// A test program that runs one account's sync task on a store file in a process of its own, so
// that a peer test can kill it outright and start it again on the same file.
//
//   sync_runner STORE IMAP-URL USER PASSWORD [keep]
//
// The store is created if missing, with account 1 signing in to IMAP-URL as USER (an account 1
// already there keeps its row). Each message handed over as new mail prints "new REMOTE-ID"; each
// Offline status prints "offline REASON"; the first UpToDate prints "up-to-date", after which the
// task is stopped and the program ends, or, with "keep", the task runs on until it is killed.
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>

#include "app-connect/account_connect.h"
#include "mail-store/json_columns.h"
#include "mail-store/schema.h"
#include "mail-sync/account_task.h"
#include "mail-sync/credentials.h"
#include "mail-sync/host.h"
#include "platform/memory_credentials.h"

namespace {

using namespace envelark;

constexpr std::int64_t kAccount = 1;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void add_account(sync::SyncHost& host, const std::string& imap, const std::string& user) {
  const std::string servers = store::write_servers_json({imap, "smtp://127.0.0.1:1", user});
  auto writer = host.writer->lock();
  writer
      ->prepare(
          "INSERT OR IGNORE INTO accounts (id, label, address, service, glyph, hue, chroma, "
          "servers) VALUES (?1, 'Test', ?2, 'imap', 'test', 245, 0.14, ?3)")
      .bind(1, kAccount)
      .bind(2, user)
      .bind(3, servers)
      .run();
}

int run(const std::filesystem::path& file, const std::string& imap, const std::string& user,
        const std::string& password, bool keep) {
  auto host = std::make_shared<sync::SyncHost>();
  host->writer = std::make_shared<sync::StoreWriter>(std::move(store::open_store(file).writer));
  store::cut_log_when_quiet(*host->writer);
  host->sync_log = file.parent_path() / "sync.log";
  add_account(*host, imap, user);
  auto credentials = std::make_shared<platform::MemoryCredentialStore>();
  if (auto saved = sync::save_password(*credentials, kAccount, password); !saved) {
    std::fprintf(stderr, "can't keep the password: %s\n", saved.error().c_str());
    return 1;
  }
  host->credentials = credentials;
  host->connect_account = app::account_connection;
  host->notify_new_mail = [](std::int64_t, std::vector<std::string> remote_ids) {
    for (const auto& id : remote_ids) say("new " + id);
  };
  // The host outlives the task, which holds it too: a plain pointer keeps them from holding
  // each other for ever.
  sync::SyncHost* raw = host.get();
  bool done = false;
  host->emit = [raw, &done, keep](std::string_view event, std::string_view) {
    if (event != "sync-status" || done) return;
    sync::SyncStatus status;
    {
      auto statuses = raw->sync_statuses.lock();
      auto found = statuses->find(kAccount);
      if (found == statuses->end()) return;
      status = found->second;
    }
    if (status.kind == sync::SyncStatus::Kind::Offline) say("offline " + status.reason.detail());
    if (status.kind != sync::SyncStatus::Kind::UpToDate) return;
    done = true;
    say("up-to-date");
    if (!keep) sync::stop_account_sync(*raw, kAccount);
  };
  asio::io_context io;
  sync::start_account_sync(host, io.get_executor(), kAccount);
  io.run();
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc == 6 && std::string_view(argv[5]) == "keep";
  if (argc != 5 && !keep) {
    std::fprintf(stderr, "usage: %s STORE IMAP-URL USER PASSWORD [keep]\n", argv[0]);
    return 2;
  }
  try {
    return run(argv[1], argv[2], argv[3], argv[4], keep);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sync_runner: %s\n", error.what());
    return 1;
  }
}
