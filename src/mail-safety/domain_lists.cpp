// The domain lists' entries.
#include "mail-safety/domain_lists.h"

#include <algorithm>
#include <array>

namespace envelark::safety {
namespace {

// Holds three fixed tables of domain names and hands them out as read-only spans, plus one
// membership test on the consumer table. The entries are views of string literals in constant
// storage, so nothing is allocated, no set-up call is needed and threads can read them at once.
// Names are stored in lower case and compared byte for byte, so callers must normalise first. The
// array sizes are written by hand: too many entries fail to compile, but too few leave empty views
// at the end, so size and entries must change together.
constexpr std::array<std::string_view, 37> kConsumerMail{
    "gmail.com",      "googlemail.com", "outlook.com", "hotmail.com", "hotmail.co.uk",
    "live.com",       "msn.com",        "yahoo.com",   "yahoo.co.uk", "ymail.com",
    "aol.com",        "icloud.com",     "me.com",      "mac.com",     "proton.me",
    "protonmail.com", "gmx.com",        "gmx.de",      "gmx.net",     "web.de",
    "t-online.de",    "mail.com",       "zoho.com",    "yandex.ru",   "mail.ru",
    "free.fr",        "orange.fr",      "laposte.net", "libero.it",   "virgilio.it",
    "btinternet.com", "sky.com",        "comcast.net", "verizon.net", "att.net",
    "qq.com",         "163.com"};

// Two entries are hosts below a registrable domain: safelinks.protection.outlook.com and
// urldefense.proofpoint.com. Comparing only a link's registrable domain would miss the first,
// since that is outlook.com, which is also a consumer mail domain and so cannot stand in for it
// here.
constexpr std::array<std::string_view, 31> kClickTracking{"list-manage.com",
                                                          "mailchimp.com",
                                                          "mcusercontent.com",
                                                          "sendgrid.net",
                                                          "mandrillapp.com",
                                                          "mailgun.org",
                                                          "sparkpostmail.com",
                                                          "exacttarget.com",
                                                          "hubspotlinks.com",
                                                          "hubspotemail.net",
                                                          "createsend.com",
                                                          "cmail19.com",
                                                          "cmail20.com",
                                                          "klaviyomail.com",
                                                          "rs6.net",
                                                          "constantcontact.com",
                                                          "mailjet.com",
                                                          "sendinblue.com",
                                                          "brevo.com",
                                                          "mktoresp.com",
                                                          "mkt.com",
                                                          "awstrack.me",
                                                          "postmarkapp.com",
                                                          "mlsend.com",
                                                          "customeriomail.com",
                                                          "intercom-mail.com",
                                                          "emltrk.com",
                                                          "safelinks.protection.outlook.com",
                                                          "urldefense.com",
                                                          "urldefense.proofpoint.com",
                                                          "mimecastprotect.com"};

// Some names are very short, so a match on subdomains has to respect the dot: "internet.co" ends
// with the letters of "t.co" but is another domain.
constexpr std::array<std::string_view, 16> kShorteners{
    "bit.ly",  "tinyurl.com", "t.co",    "goo.gl", "ow.ly",  "is.gd", "buff.ly", "rebrand.ly",
    "cutt.ly", "shorturl.at", "tiny.cc", "rb.gy",  "bl.ink", "t.ly",  "s.id",    "lnkd.in"};

}  // namespace

// The span refers to static storage and stays valid for the whole run. The entries are not sorted,
// so a binary search would not work on them.
std::span<const std::string_view> consumer_mail_domains() { return kConsumerMail; }
std::span<const std::string_view> click_tracking_domains() { return kClickTracking; }
std::span<const std::string_view> link_shortener_domains() { return kShorteners; }

// Expects the domain field that registrable_domain produces. For "Mail.GMX.de" that is "gmx.de",
// which is found, while the raw text or "mail.gmx.de" would give false. Empty text gives false as
// long as the table has no unfilled slot.
bool is_consumer_mail_domain(std::string_view registrable) {
  return std::find(kConsumerMail.begin(), kConsumerMail.end(), registrable) != kConsumerMail.end();
}

}  // namespace envelark::safety
