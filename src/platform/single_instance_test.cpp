// The lock and the hand-over of a second start's arguments.
#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>
#include <thread>

namespace envelark::platform {
namespace {

// Checks the hand-over message form by itself, then the lock with both starts played inside one
// test process. In the second test a helper thread serves the first lock's socket while the main
// thread makes the second start, and a promise carries the delivered message back to the
// assertions.
TEST(Handover, MessageFormRoundTrips) {
  HandedOver message{{"envelark", "mailto:a@example.com?subject=x y", ""}, "/home/u"};
  auto decoded = decode_handover(encode_handover(message));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->arguments, message.arguments);
  EXPECT_EQ(decoded->working_directory, "/home/u");
  EXPECT_FALSE(decode_handover(""));
  // The folder comes first as 4 length bytes plus the 7 of "/home/u", 11 in all, so 9 bytes end
  // inside that text.
  EXPECT_FALSE(decode_handover(encode_handover(message).substr(0, 9)));
}

TEST(InstanceLock, SecondStartHandsItsArgumentsOver) {
  auto folder = std::filesystem::temp_directory_path() / "envelark-lock-test";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto first = InstanceLock::acquire(folder, "app", {{"envelark"}, "/"});
  ASSERT_TRUE(first);

  std::promise<HandedOver> received;
  std::thread server([&] {
    pollfd p{first->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    first->accept_one([&](HandedOver message) { received.set_value(std::move(message)); });
  });
  auto second =
      InstanceLock::acquire(folder, "app", {{"envelark", "mailto:b@example.com"}, "/tmp"});
  EXPECT_FALSE(second);
  server.join();
  // accept_one delivers on a thread of its own, so joining the server doesn't prove that the
  // message is in; get() waits for it.
  HandedOver message = received.get_future().get();
  EXPECT_EQ(message.arguments, (std::vector<std::string>{"envelark", "mailto:b@example.com"}));
  EXPECT_EQ(message.working_directory, "/tmp");

  first.reset();  // released: the next start holds the lock itself
  EXPECT_TRUE(InstanceLock::acquire(folder, "app", {{"envelark"}, "/"}));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace envelark::platform
