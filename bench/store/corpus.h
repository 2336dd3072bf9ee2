// A generated corpus of realistic mail for the store's benchmarks: the same messages for the
// same seed, with sizes and a header mix like a real mailbox.
#pragma once
#include <cstdint>
#include <vector>

#include "mail-store/records.h"

namespace envelark::bench {

struct CorpusShape {
  std::size_t messages = 20'000;
  std::int64_t account_id = 1;
  std::vector<std::int64_t> folder_ids;  // inbox first; messages spread over them
  std::uint64_t seed = 20240601;
  std::size_t correspondents = 600;  // the people who write person-to-person mail
};

// Messages newest first (as sync writes them): person-to-person mail in threads, newsletters
// with HTML, list unsubscribe and long bodies, notifications, some with attachments, a few
// sent by the account. Bodies follow a long-tailed size distribution (median about 1.5 KB,
// newsletters up to a few tens of KB).
std::vector<store::NewMessage> make_corpus(const CorpusShape& shape,
                                           const std::string& own_address);

}  // namespace envelark::bench
