// The application's state, with the sync host that its accounts' tasks share.
#include "app/app_state.h"

#include <utility>

#include "app-connect/account_connect.h"

namespace envelark::app {

AppState::AppState(store::Connection writer_connection, store::Connection reader_connection,
                   std::filesystem::path dir)
    : writer(std::make_shared<Locked<store::Connection>>(std::move(writer_connection))),
      reader(std::move(reader_connection)),
      outbox(dir / "outbox"),
      parts(dir / "parts"),
      data_dir(std::move(dir)) {
  store::cut_log_when_quiet(*writer);
  sync->writer = writer;
  sync->sync_log = data_dir / "sync.log";
  sync->connect_account = account_connection;
}

}  // namespace envelark::app
