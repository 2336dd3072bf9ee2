// Fuzz target: link extraction over any text, checking the limits of its facts and that they
// survive the trip through the stored JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "mail-safety/facts.h"
#include "mail-safety/links.h"
#include "mail-safety/sanitise.h"

namespace {

void fail_if(bool bad) {
  if (bad) std::abort();
}

void check(const envelark::safety::LinkFacts& links) {
  fail_if(links.hosts.size() > 60 || links.checks.size() > 200);
  fail_if(links.total < links.hosts.size());
  std::unordered_set<std::string> hosts(links.hosts.begin(), links.hosts.end());
  fail_if(hosts.size() != links.hosts.size());
  std::unordered_set<std::string> urls;
  for (const auto& c : links.checks) fail_if(!urls.insert(c.url).second);

  envelark::safety::Facts facts;
  facts.links = links;
  if (const auto text = envelark::safety::write_facts_json(facts)) {
    fail_if(envelark::safety::read_facts_json(*text) != facts);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(envelark::safety::extract_links(text));
  // What the scanner is made for: the sanitiser's output, whose JSON must always be writable.
  const envelark::safety::LinkFacts cleaned =
      envelark::safety::extract_links(envelark::safety::sanitise_html(text));
  check(cleaned);
  envelark::safety::Facts facts;
  facts.links = cleaned;
  fail_if(!envelark::safety::write_facts_json(facts));
  return 0;
}
