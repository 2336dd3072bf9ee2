// Fuzz target: the strict facts reader on any text; whatever it reads must write and read back
// to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mail-safety/facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace envelark::safety;
  const Facts facts = read_facts_json(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto text = write_facts_json(facts);
  if (!text) std::abort();  // the reader only takes valid UTF-8, so writing cannot fail
  if (read_facts_json(*text) != facts) std::abort();
  if (write_facts_json(read_facts_json(*text)) != text) std::abort();
  return 0;
}
