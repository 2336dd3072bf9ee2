// Cases for scripts/check-coawait: it must report exactly the lines marked "found".
// This file is read, never compiled.
// The line breaks below are part of the cases.
// clang-format off

asio::awaitable<void> reported() {
  outcome = co_await with_timeout(run_blocking([released] {  // found
                                    released.wait();
                                    return 1;
                                  }),
                                  20ms);
  value = co_await run_blocking([&] { return 42; });  // found
  co_await run_blocking([&]() mutable -> int { return 1; });  // found
  co_await post_to(executor, [](int x) noexcept { use(x); });  // found
  auto attempt = co_await (plain ? try_plain(client) : try_login(client));  // found
  co_await exchange(client,
                    "AUTH",
                    secret.empty()
                        ? std::string()  // found
                        : secret);
  co_return co_await run_blocking(
      [] { return 0; });  // found
}

asio::awaitable<void> left_alone() {
  auto work = [&] { return 42; };
  value = co_await run_blocking(work);
  asio::awaitable<int> chosen = plain ? try_plain(client) : try_login(client);
  co_await std::move(chosen);
  co_await send(lines[index], "what? [x] { not code }", '?');  // brackets and marks in text
  /* co_await run_blocking([&] { return 1; }); */
  // co_await run_blocking([&] { return 1; });
  if (co_await ready(queue[0])) {
    auto later = [&] { return flag ? 1 : 2; };
  }
  co_await sleep_for(1'000ms);
  auto after_separator = [&] { return 1; };
  auto raw = R"(co_await run([&] { x ? y : z; }))";
  auto result = flag ? co_await one() : co_await other();
}
