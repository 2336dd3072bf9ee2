// The built-in lists of domains the safety checks treat specially: consumer mailbox services
// (shared by unrelated people), click-tracking services (mailing services that route links
// through their own hosts) and link shorteners (which hide where a link goes).
#pragma once
#include <span>
#include <string_view>

namespace envelark::safety {

std::span<const std::string_view> consumer_mail_domains();   // 37 registrable domains
std::span<const std::string_view> click_tracking_domains();  // 31
std::span<const std::string_view> link_shortener_domains();  // 16

// Whether a registrable domain is one of the consumer mailbox services.
bool is_consumer_mail_domain(std::string_view registrable);

}  // namespace envelark::safety
