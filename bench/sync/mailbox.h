// A generated mailbox of raw messages with the sizes of a real one, for the sync benchmark: the
// same messages for the same seed, oldest first (the order in which a server numbers them).
#pragma once
#include <cstdint>
#include <random>
#include <string>

namespace envelark::bench {

// Sizes: a median of about 8 KB and a mean of about 40 KB; 10 % carry an attachment, and 3 %
// (all with attachments) are larger than the 384 KiB of a message that a first sync fetches.
// Person-to-person mail in threads, newsletters with HTML, links and list headers, and
// notifications, from a few thousand senders with Authentication-Results on most.
class MailboxGenerator {
 public:
  explicit MailboxGenerator(std::uint64_t seed) : random_(seed) {}
  // Message number `n` (from 1) of the mailbox; call in order.
  std::string next(int n);

 private:
  std::mt19937_64 random_;
};

}  // namespace envelark::bench
