// Benchmark: building the known-organisation index of 2000 correspondents' domains, and scoring
// one message against it (a stranger's look-alike domain, a display name, a Reply-To, 20 link
// hosts and two attachments), the cost paid for every incoming message.
#include <benchmark/benchmark.h>

#include <string>

#include "mail-safety/normalise.h"
#include "mail-safety/score.h"

namespace {

using namespace envelark::safety;

// The units digit picks the first word, the tens digit the second, and the hundreds become the
// number, so different indexes give different names: 10 gives northbank0.com and 123 gives
// marketwest1.co.uk. Every third name has a two-part suffix.
std::string domain_name(int i) {
  static constexpr const char* kWords[] = {"north", "bank",  "west",  "market", "blue",
                                           "river", "stone", "field", "cloud",  "post"};
  return std::string(kWords[i % 10]) + kWords[(i / 10) % 10] + std::to_string(i / 100) +
         (i % 3 == 0 ? ".co.uk" : ".com");
}

SenderHistory history_of(int domains) {
  SenderHistory history;
  for (int i = 0; i < domains; ++i) {
    const std::string name = domain_name(i);
    // Relies on registrable_domain() finding a result for every generated name, so a new suffix in
    // domain_name() must be one it accepts.
    add_known_domain(history.known_domains, *registrable_domain(name));
    history.domains[name] = {5, 1, 0};
    history.contacts["someone@" + name] = {5, 1, 0};
  }
  history.names[*display_name_key("Anna Smith")] = {"someone@" + domain_name(7)};
  return history;
}

// The time covers all of history_of(), including its domain and contact maps, not the index alone.
void BuildKnownDomains(benchmark::State& state) {
  for (auto _ : state) {
    SenderHistory history = history_of(static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(history.known_domains.domains.data());
  }
}
BENCHMARK(BuildKnownDomains)->Arg(2000)->Unit(benchmark::kMillisecond);

void ScoreMessage(benchmark::State& state) {
  const SenderHistory history = history_of(2000);
  Facts facts;
  // One letter away from northbank0.com, which is domain_name(10) and so among the 2,000 known
  // domains.
  facts.from_email = "alerts@northbamk0.com";
  facts.from_name = "Northbank Security Team";
  facts.reply_to = {"desk@elsewhere.example"};
  // The indexes run from 0 to 703 in steps of 37, so all 20 hosts belong to known domains.
  for (int i = 0; i < 20; ++i) facts.links.hosts.push_back("www." + domain_name(i * 37));
  facts.links.total = 40;
  facts.links.checks.push_back({"https://x.example/", "northbank0.com", "x.example"});
  facts.attachments = {{"invoice.pdf.exe"}, {"notes.txt"}};
  // Built outside the loop, so the measured time is that of score_message() alone.
  const AssessmentContext context(history);
  for (auto _ : state) {
    Verdict verdict = score_message(facts, context);
    benchmark::DoNotOptimize(verdict.score);
  }
}
BENCHMARK(ScoreMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
