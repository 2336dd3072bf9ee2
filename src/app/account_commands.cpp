// find_mail_servers: server discovery for the add-account dialog.
#include "app/account_commands.h"

#include <cstdlib>

#include "app/command.h"
#include "mail-accounts/discover.h"

namespace envelark::app {

asio::awaitable<std::string> find_mail_servers(const Call& call) {
  std::string address = read_text_argument(call, "address");
  accounts::DiscoveryOptions options;
  // An outside database of providers' documents is configuration, as none is built in.
  if (const char* database = std::getenv("ENVELARK_ISP_DATABASE_URL"); database && *database)
    options.isp_database_url = database;
  auto found = accounts::find_mail_servers(std::move(address), std::move(options));
  const accounts::DiscoveryAnswer answer = co_await std::move(found);
  co_return accounts::discovery_answer_json(answer);
}

}  // namespace envelark::app
