// Fuzz target: hostile HTML through the sanitiser and the text conversion. Besides crashes, it
// checks the cleaned HTML with a judge of its own: parsed again, it holds nothing that could run
// or fetch anything except images.
#include <gumbo.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mail-core/unicode.h"
#include "mail-safety/sanitise.h"
#include "mail-safety/url.h"

namespace {

using envelark::core::ascii_lower;

// Aborting makes a broken rule show up as a crash, the only outcome a fuzzer reports, and unlike
// assert it also works in release builds.
void fail_if(bool bad) {
  if (bad) std::abort();
}

// Kept apart from the sanitiser's allow-list, so that a wrong entry there is still noticed here.
// Names must be lower case, as gumbo_normalized_tagname gives them.
bool is_live_element(std::string_view name) {
  constexpr std::string_view kLive[] = {
      "script", "style",  "iframe",   "frame",     "frameset", "object",   "embed",    "applet",
      "svg",    "math",   "form",     "input",     "button",   "select",   "textarea", "base",
      "meta",   "link",   "template", "noscript",  "video",    "audio",    "source",   "picture",
      "image",  "portal", "xmp",      "plaintext", "noembed",  "noframes", "title",    "param"};
  for (const std::string_view live : kLive) {
    if (name == live) return true;
  }
  return false;
}

// Walks with a stack of its own, so deep nesting cannot exhaust the call stack.
void judge(const GumboNode& node) {
  std::vector<const GumboNode*> stack{&node};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
    const GumboElement& e = n->v.element;
    fail_if(e.tag_namespace != GUMBO_NAMESPACE_HTML);
    // The parser adds these three around any input, so only their names are exempt; their
    // attributes are still judged.
    if (e.tag != GUMBO_TAG_HTML && e.tag != GUMBO_TAG_HEAD && e.tag != GUMBO_TAG_BODY) {
      fail_if(e.tag == GUMBO_TAG_UNKNOWN || is_live_element(gumbo_normalized_tagname(e.tag)));
    }
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      const std::string name = ascii_lower(a->name);
      fail_if(name.starts_with("on") || name == "srcset" || name == "background" ||
              name == "formaction" || name == "action" || name == "poster" || name == "ping");
      if (name == "href" || name == "src") {
        const auto scheme = envelark::safety::url_scheme(a->value);
        // A missing scheme aborts here, which is why the next check may dereference it.
        fail_if(!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "mailto" &&
                            *scheme != "cid"));
        fail_if(name == "href" && *scheme == "cid");
      }
      if (name == "style") {
        const std::string value = ascii_lower(a->value);
        // Backslashes are refused because a CSS escape can spell a word unseen: "\75rl" reads as
        // "url".
        fail_if(value.find("url") != std::string::npos || value.find('\\') != std::string::npos ||
                value.find("expression") != std::string::npos);
      }
    }
    for (unsigned i = 0; i < e.children.length; ++i) {
      stack.push_back(static_cast<const GumboNode*>(e.children.data[i]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  std::string cleaned = envelark::safety::sanitise_html(html);
  // The input may be any bytes, but the output must be valid UTF-8 all the same.
  fail_if(!envelark::core::is_valid_utf8(cleaned));
  (void)envelark::safety::html_to_text(html);

  // The style sheet in front can hold no markup; the body is judged as a browser would parse it.
  std::string_view body = cleaned;
  if (body.starts_with("<style>")) {
    const std::size_t end = body.find("</style>");
    fail_if(end == std::string_view::npos);
    const std::string_view sheet = body.substr(7, end - 7);
    // The search above finds only the exact "</style>"; a browser would also end the sheet at
    // "</STYLE>", so any "<" left in it fails.
    fail_if(sheet.find('<') != std::string_view::npos);
    const std::string lower = ascii_lower(sheet);
    fail_if(lower.find("url") != std::string::npos || lower.find('\\') != std::string::npos ||
            (lower.find('@') != std::string::npos && lower.find("@media ") == std::string::npos));
    body.remove_prefix(end + 8);
  }
  // Gumbo's tree points into the text it parsed, so the cleaned string has to outlive the output.
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, body.data(), body.size());
  judge(*output->root);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return 0;
}
