// The single-instance lock over a lock file and a Unix socket.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/error.h"

namespace envelark::platform {

namespace {

// Lets one process per name hold a lock file and listen on a Unix socket, while a later start
// hands it its working directory and arguments. In acquire() the winner of the lock binds the
// socket and gets an InstanceLock; a loser sends its message through hand_over() and gets null.
// accept_one() takes one connection and decodes it on a separate thread. The message carries no
// total length: the sender marks its end by shutting down its side, and the reader's close then
// releases the sender.
constexpr std::size_t kMaxMessage = 1 << 20;

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = path.string();
  // Equal is too long as well, since the terminating zero must fit.
  if (text.size() >= sizeof address.sun_path)
    throw Error("the runtime folder's path is too long", FailureCode::Local);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a vanished reader into an error return; otherwise SIGPIPE could end this
    // process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the message to a running instance; false when nobody listens.
bool hand_over(const std::filesystem::path& socket_path, const HandedOver& mine) {
  sockaddr_un address = address_of(socket_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            send_all(fd, encode_handover(mine));
  if (ok) {
    // Wait until the running instance has read everything, so that this process may end.
    ::shutdown(fd, SHUT_WR);
    // The other side sends nothing back, so recv returns only on its close or an error.
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Writes each text after its 4-byte length in the machine's own byte order, as both ends run on
// one machine. "/a" with the argument "x" takes 4+2+4+1 = 11 bytes.
std::string encode_handover(const HandedOver& message) {
  std::string out;
  auto put = [&](const std::string& text) {
    std::uint32_t size = static_cast<std::uint32_t>(text.size());
    out.append(reinterpret_cast<const char*>(&size), 4);
    out.append(text);
  };
  put(message.working_directory);
  for (const std::string& argument : message.arguments) put(argument);
  return out;
}

std::optional<HandedOver> decode_handover(const std::string& bytes) {
  HandedOver message;
  std::size_t at = 0;
  bool first = true;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return std::nullopt;
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at, 4);
    at += 4;
    // Compares with what is left instead of adding to `at`, so a huge length can't overflow.
    if (bytes.size() - at < size) return std::nullopt;
    std::string text = bytes.substr(at, size);
    at += size;
    if (first)
      message.working_directory = std::move(text);
    else
      message.arguments.push_back(std::move(text));
    first = false;
  }
  // Empty input has no directory field; an empty directory would still be four zero bytes.
  if (first) return std::nullopt;
  return message;
}

InstanceLock::InstanceLock(int lock_fd, int listener, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listener_(listener), socket_path_(std::move(socket_path)) {}

// The lock goes last: once it is free, another process may bind the same path, and unlinking then
// would remove that one's socket.
InstanceLock::~InstanceLock() {
  ::close(listener_);
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& folder,
                                                    const std::string& name,
                                                    const HandedOver& mine) {
  std::filesystem::path lock_path = folder / (name + ".lock");
  std::filesystem::path socket_path = folder / (name + ".socket");
  // The holder may still be starting up and not listen yet: try for a few seconds.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The lock belongs to this open descriptor, so the kernel drops it even when the process dies.
    // The file itself stays.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0)
      throw Error("couldn't open " + lock_path.string() + ": " + std::strerror(errno),
                  FailureCode::Local);
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(socket_path.c_str());  // left behind by a process that ended abruptly
      // Non-blocking, so accept_one() returns at once when nobody is waiting.
      int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_un address = address_of(socket_path);
      if (listener < 0 ||
          ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(listener, 8) != 0) {
        // Kept before the close calls, which may change errno.
        std::string reason = std::strerror(errno);
        if (listener >= 0) ::close(listener);
        ::close(lock_fd);
        throw Error("couldn't listen on " + socket_path.string() + ": " + reason,
                    FailureCode::Local);
      }
      return std::unique_ptr<InstanceLock>(new InstanceLock(lock_fd, listener, socket_path));
    }
    ::close(lock_fd);
    if (hand_over(socket_path, mine)) return nullptr;
    // 100 tries 50 ms apart make about five seconds. Each tries the lock again too, in case its
    // holder has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw Error("another instance holds the lock but does not answer", FailureCode::Local);
}

void InstanceLock::accept_one(std::function<void(HandedOver)> deliver) {
  int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel supplies the peer's user, and other users are turned away before anything is read.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
    ::close(fd);
    return;
  }
  // A slow sender thus can't hold up the caller. `deliver` runs on this thread, possibly after the
  // InstanceLock is gone.
  std::thread([fd, deliver = std::move(deliver)] {
    // Five seconds for each recv, not for the whole message.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string bytes;
    char buffer[4096];
    // Stops soon after 1 MiB; a longer message is dropped whole below.
    while (bytes.size() <= kMaxMessage) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);  // tells the second start that it may end
    if (bytes.size() > kMaxMessage) return;
    if (auto message = decode_handover(bytes)) deliver(std::move(*message));
  }).detach();
}

}  // namespace envelark::platform
