// Fuzz target: hostile autoconfiguration documents through the XML reader and the server choice.
// Besides crashes, it checks that reading always ends and that chosen servers name plain hosts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail-accounts/autoconfig.h"
#include "mail-accounts/xml_reader.h"

namespace {

void fail_if(bool bad) {
  if (bad) std::abort();
}

// The host of "scheme://host:port".
std::string_view host_of(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  return url.substr(0, url.rfind(':'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envelark::accounts;
  const std::string_view document(reinterpret_cast<const char*>(data), size);

  // Every event but the last consumes at least one byte.
  XmlReader reader(document);
  std::size_t events = 0;
  for (;;) {
    const XmlEvent event = reader.next();
    if (event.kind == XmlEvent::Kind::End || event.kind == XmlEvent::Kind::Error) break;
    fail_if(++events > size);
  }

  const DiscoveryAnswer answer = read_autoconfig_xml(document, "me@example.com");
  if (const auto* found = std::get_if<FoundServers>(&answer)) {
    fail_if(!is_plain_host_name(host_of(found->servers.imap)));
    fail_if(!is_plain_host_name(host_of(found->servers.smtp)));
  }
  return 0;
}
