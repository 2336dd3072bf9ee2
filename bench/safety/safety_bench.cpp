// Benchmark: cleaning, plain text and link facts of a 100 KB newsletter-style HTML body, and
// cleaning one element that carries tens of thousands of attributes.
#include <benchmark/benchmark.h>

#include <string>

#include "mail-safety/links.h"
#include "mail-safety/sanitise.h"

namespace {

// A newsletter as mailing tools write them: a style sheet, nested layout tables, inline styles
// on nearly everything, tracked links, images and entities.
std::string newsletter(std::size_t bytes) {
  // The style sheet holds more than flat rules: blocks nested in media queries, an !important and
  // a remote background image, so the cleaner has real CSS to work through.
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly news</title><style>"
      "body{margin:0;padding:0} .wrap{width:100%;background-color:#f4f4f4}"
      "@media screen and (max-width:600px){.col{width:100% !important;display:block}}"
      "@media (prefers-color-scheme: dark){body{background:#000}}"
      "td.hero{background:url(https://cdn.example.com/bg.png)} "
      "a{color:#0a66c2;text-decoration:none}"
      "</style></head><body><table class=\"wrap\" width=\"100%\" cellpadding=\"0\" "
      "cellspacing=\"0\">";
  // Whole stories are added until the size is reached, so the result runs past `bytes` by up to
  // one story plus the closing part. The benchmarks therefore report html.size() and not the size
  // they asked for.
  for (int item = 0; html.size() < bytes; ++item) {
    const std::string n = std::to_string(item);
    html +=
        "<tr><td align=\"center\" style=\"padding:12px "
        "24px;font-family:Helvetica,Arial,sans-serif\">"
        "<table class=\"col\" width=\"600\" style=\"border-collapse:collapse;max-width:600px\"><tr>"
        "<td width=\"180\" valign=\"top\"><a href=\"https://click.example-mail.com/t/" +
        n + "?u=abc&amp;id=" + n + "\" target=\"_blank\"><img src=\"https://cdn.example.com/i/" +
        n + ".jpg\" width=\"180\" height=\"120\" alt=\"Story " + n +
        "\" style=\"display:block;border:0\"></a></td><td valign=\"top\" "
        "style=\"padding-left:16px\">"
        "<h2 style=\"margin:0 0 8px;font-size:20px;color:#222\">Story number " +
        n +
        " &ndash; what&rsquo;s new this week</h2><p style=\"margin:0 0 12px;line-height:1.5;"
        "color:#555;position:relative\">Lorem ipsum dolor sit amet, <b>consectetur</b> adipiscing "
        "elit. Sed do eiusmod tempor&nbsp;incididunt ut labore et dolore magna aliqua. Read it on "
        "<a href=\"https://www.example.com/news/" +
        n +
        "\" onclick=\"track()\">www.example.com</a>"
        " or <a href=\"https://click.example-mail.com/r/" +
        n +
        "\">example.org</a>.</p>"
        "<!-- tracking block " +
        n + " --></td></tr></table></td></tr>";
  }
  html +=
      "</table><p style=\"font-size:11px\">Unsubscribe: <a href=\"https://example.com/u\">"
      "here</a></p></body></html>";
  return html;
}

// Times the three steps together. The text is taken from the raw HTML, but the links are taken
// from the cleaned HTML, so cleaning has to come before link extraction.
void SanitiseTextAndLinks(benchmark::State& state) {
  const std::string html = newsletter(100 * 1024);
  for (auto _ : state) {
    const std::string cleaned = envelark::safety::sanitise_html(html);
    const std::string text = envelark::safety::html_to_text(html);
    const envelark::safety::LinkFacts links = envelark::safety::extract_links(cleaned);
    // Without these uses the compiler could drop work whose results nobody reads.
    benchmark::DoNotOptimize(cleaned.data());
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(links.total);
  }
  // The input's size is counted once per iteration although several passes go over it, so the rate
  // is that of the whole chain.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
BENCHMARK(SanitiseTextAndLinks)->Unit(benchmark::kMillisecond);

// Runs on the same input as SanitiseTextAndLinks, so the difference between the two times is
// roughly what text and link extraction cost.
void SanitiseOnly(benchmark::State& state) {
  const std::string html = newsletter(100 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(envelark::safety::sanitise_html(html).data());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
BENCHMARK(SanitiseOnly)->Unit(benchmark::kMillisecond);

// One element with `count` attributes, as hostile or broken mail carries them: distinct names,
// repeated names, or repeated inline styles.
std::string many_attributes(int count, int kind) {
  std::string html = "<p><span";
  // With a count of 3, kind 0 gives "a0=1 a1=1 a2=1", where no name repeats; kind 1 gives
  // "title=x0 title=x1 title=x2", one name with ten values in rotation; any other kind repeats an
  // identical style attribute.
  for (int i = 0; i < count; ++i) {
    switch (kind) {
      case 0: html += " a" + std::to_string(i) + "=1"; break;
      case 1: html += " title=x" + std::to_string(i % 10); break;
      default: html += " style=\"color:red\""; break;
    }
  }
  html += ">text</span></p>";
  return html;
}

void SanitiseManyAttributes(benchmark::State& state) {
  const std::string html =
      many_attributes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(envelark::safety::sanitise_html(html).data());
  // The kinds differ in bytes per attribute, so compare rates within one kind: a rate that stays
  // flat as the count grows means linear work, a falling one means worse.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(html.size()));
}
// Runs all nine pairs of count and kind. The counts double, so linear cleaning takes about twice
// as long at each step and quadratic cleaning about four times.
BENCHMARK(SanitiseManyAttributes)
    ->ArgsProduct({{10000, 20000, 40000}, {0, 1, 2}})
    ->ArgNames({"attributes", "kind"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
