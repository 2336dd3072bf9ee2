// Fuzz target: the store's JSON readers (operation payloads and column texts) on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mail-store/json_columns.h"
#include "mail-store/ops.h"

using namespace envelark::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (auto op = read_mail_op_json(text)) {
    // What reads must write back to the same op.
    auto again = read_mail_op_json(write_mail_op_json(*op));
    if (!again || !(*again == *op)) std::abort();
  }
  if (auto servers = read_servers_json(text)) {
    if (read_servers_json(write_servers_json(*servers)) != servers) std::abort();
  }
  if (auto unsubscribe = read_unsubscribe_json(text)) {
    if (read_unsubscribe_json(write_unsubscribe_json(*unsubscribe)) != unsubscribe) std::abort();
  }
  read_person_list_json(text);
  auto checks = read_link_checks_json(text);
  if (auto written = envelark::safety::write_link_checks_json(checks)) {
    if (read_link_checks_json(*written) != checks) std::abort();
  }
  auto list = read_string_list_json(text);
  if (read_string_list_json(write_string_list_json(list)) != list) std::abort();
  return 0;
}
