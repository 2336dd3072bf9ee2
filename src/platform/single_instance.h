// One running instance per user: the first start holds a lock and listens on a socket in the
// user's runtime folder; a later start hands its arguments over there and ends.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace envelark::platform {

struct HandedOver {
  std::vector<std::string> arguments;  // the second start's arguments, program path first
  std::string working_directory;
};

class InstanceLock {
 public:
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The listening socket, to be watched for readability by the event loop.
  int fd() const { return listener_; }
  // Takes one waiting connection. Its message is read on a thread of its own (a silent peer
  // must not hold the event loop) and given to `deliver` there; only this user's processes are
  // heard.
  void accept_one(std::function<void(HandedOver)> deliver);

  // Takes the lock named `name` in `folder`, or, when another process holds it, hands `mine` to
  // that process and returns none. Throws envelark::Error when neither works.
  static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& folder,
                                               const std::string& name, const HandedOver& mine);

 private:
  InstanceLock(int lock_fd, int listener, std::filesystem::path socket_path);
  int lock_fd_;
  int listener_;
  std::filesystem::path socket_path_;
};

// The message form, shared with the tests: each text as a 4-byte length and its bytes, the
// working directory first.
std::string encode_handover(const HandedOver& message);
std::optional<HandedOver> decode_handover(const std::string& bytes);

}  // namespace envelark::platform
