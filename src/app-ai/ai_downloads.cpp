// The downloads of the runtime and the two models: streamed into ".part" files with their digest
// computed on the way, resumed where an earlier attempt stopped, moved into place only once size
// and digest are right, and the runtime unpacked into its folder.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "app-ai/ai_internal.h"
#include "app/app.h"
#include "app/errors.h"
#include "app/runtime.h"
#include "base/hex.h"
#include "base/system_failure.h"
#include "net/http.h"
#include "net/unpack_archive.h"
#include "net/url.h"

namespace envelark::app {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAttempts = 3;  // a transfer cut after some progress is resumed this often in a run
constexpr std::string_view kDamaged = "The download was damaged, so it was thrown away.";
constexpr std::string_view kTooBig = "The download was bigger than expected, so it was stopped.";
constexpr std::string_view kSetupFailed = "Couldn't set up the AI on this computer.";

struct DigestCleanup {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { restart(); }
  void restart() { EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    return lower_hex(std::span<const unsigned char>(digest, length));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestCleanup> context_;
};

// Feeds the first `length` bytes of the file to the digest; false when they can't be read.
bool hash_file(const fs::path& file, std::uint64_t length, Sha256& digest) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (length > 0 && in) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length));
    in.read(buffer.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) return false;
    digest.add(std::string_view(buffer.data(), got));
    length -= got;
  }
  return length == 0;
}

// A failure of this computer's own (a file that can't be written), in the system's words.
// This computer's failure (a file, a folder, unpacking), the system's words kept for the log.
Failure local_failure(std::string text) { return Failure(FailureCode::Local, std::move(text)); }
Failure file_failure(int code) {
  return system_failure(std::error_code(code, std::generic_category()));
}
// A failure whose words are the sentence the user reads.
Failure sentence_failure(std::string_view sentence) {
  return Failure(FailureCode::Refused, std::string(sentence));
}

void set_downloaded(Ai& ai, const std::string& name, std::uint64_t bytes) {
  (*ai.download_status.lock())[name].downloaded = bytes;
}

// Where a transfer stands, shared with the body sink on the blocking pool.
struct Receiving {
  int fd = -1;
  Sha256 digest;
  std::uint64_t received = 0;  // bytes in the part file
  std::uint64_t this_attempt = 0;
  std::uint64_t resumed_from = 0;
  bool first_chunk = true;
  Clock::time_point last_report = Clock::now();
  std::optional<Failure> error;  // why the sink stopped the transfer
};

// Why one transfer ended before the body's end.
struct Stopped {
  Failure failure;
  bool cut = false;  // the connection broke after some of the body had come
};

// One transfer of the item into the part file, from where the file ends. Answers why the attempt
// stopped, or nothing when the body came to its end.
std::optional<Stopped> transfer(std::shared_ptr<Ai> ai, App& app, const DownloadItem& item,
                                Receiving& at) {
  net::HttpOptions options;
  options.follow_redirects = true;
  options.max_redirects = 10;
  options.https_only = true;
  options.total_limit = std::chrono::milliseconds(0);
  options.connect_limit = std::chrono::seconds(20);
  options.stall_limit = std::chrono::seconds(60);
  options.extra_ca_file = ai->extra_ca_file;
  net::HttpRequest request;
  request.url = item.url;
  if (at.received > 0) {
    request.headers.push_back({"Range", "bytes=" + std::to_string(at.received) + "-"});
  }
  at.resumed_from = at.received;
  at.first_chunk = true;
  at.this_attempt = 0;
  request.body_sink = [&](int status, std::string_view chunk) {
    if (at.first_chunk) {
      at.first_chunk = false;
      // A server that ignores the range sends the whole file again: start the file over.
      if (status != 206 && at.received > 0) {
        if (::ftruncate(at.fd, 0) != 0 || ::lseek(at.fd, 0, SEEK_SET) != 0) {
          at.error = file_failure(errno);
          return false;
        }
        at.received = 0;
        at.digest.restart();
      }
    }
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t wrote = ::write(at.fd, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        at.error = file_failure(errno);
        return false;
      }
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    at.digest.add(chunk);
    at.received += chunk.size();
    at.this_attempt += chunk.size();
    if (at.received > item.size) {
      at.error = sentence_failure(kTooBig);
      return false;
    }
    const auto now = Clock::now();
    if (now > at.last_report && now - at.last_report > std::chrono::milliseconds(250)) {
      at.last_report = now;
      set_downloaded(*ai, item.name, at.received);
      raise_ai_changed(app);
    }
    return true;
  };
  const net::HttpClient client(options);
  auto answer = client.send_here(std::move(request));
  if (at.error) return Stopped{std::move(*at.error)};
  if (!answer) {
    return Stopped{answer.error(), at.this_attempt > 0 || at.resumed_from > 0};
  }
  if (answer->status < 200 || answer->status > 299) {
    // A refusal of the download's own: a busy or failing server is no mail server here.
    Failure refused(FailureCode::Refused,
                    "The download didn't work (" + net::http_status_text(answer->status) +
                        "). Try again later.",
                    "HTTP " + std::to_string(answer->status));
    const auto url = net::parse_url(item.url);
    if (url && url->host) refused.at_host(*url->host);
    return Stopped{std::move(refused)};
  }
  return std::nullopt;
}

// Puts the runtime's archive in place as its folder.
std::optional<Failure> unpack_runtime(Ai& ai, const fs::path& archive) {
  const fs::path folder = runtime_folder(ai);
  fs::path temporary = folder;
  temporary.replace_extension("part");
  std::error_code error;
  fs::remove_all(temporary, error);
  fs::create_directories(temporary, error);
  if (error) return local_failure(error.message());
  auto unpacked = net::unpack_archive(archive, temporary);
  if (!unpacked) return local_failure("couldn't unpack llama.cpp: " + unpacked.error());
  // The same test as the readiness check, so that what passes here counts as ready.
  if (!runtime_libraries_present(temporary)) return sentence_failure(kSetupFailed);
  fs::remove_all(folder, error);
  error.clear();
  fs::rename(temporary, folder, error);
  if (error) return local_failure(error.message());
  fs::remove(archive, error);
  return std::nullopt;
}

// The body of one run, on the blocking pool; why it failed, or nothing on success.
std::optional<Failure> run_download_steps(std::shared_ptr<Ai> ai, App& app,
                                          const DownloadItem& item) {
  const fs::path downloads = ai->dir / "downloads";
  std::error_code error;
  fs::create_directories(downloads, error);
  if (error) return local_failure(error.message());
  const fs::path finished = downloads / item.file;
  const fs::path part = downloads / (item.file + ".part");

  // A file already in place, from an earlier run or put there by hand, is used only once its
  // digest is right.
  bool in_place = false;
  if (auto stamp = stamp_of(finished); stamp && stamp->size == item.size) {
    Sha256 digest;
    if (hash_file(finished, item.size, digest) && digest.hex() == item.sha256) {
      (*ai->verified.lock())[item.name] = *stamp;
      in_place = true;
    } else {
      fs::remove(finished, error);
    }
  }
  if (!in_place) {
    Receiving at;
    // What an earlier attempt left is kept and continued.
    if (auto stamp = stamp_of(part); stamp && stamp->size > 0 && stamp->size < item.size) {
      if (hash_file(part, stamp->size, at.digest)) {
        at.received = stamp->size;
      } else {
        at.digest.restart();
      }
    }
    at.fd = ::open(part.c_str(),
                   O_WRONLY | O_CREAT | O_CLOEXEC | (at.received ? O_APPEND : O_TRUNC), 0600);
    if (at.fd < 0) return file_failure(errno);
    std::optional<Stopped> stopped;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      const std::uint64_t before = at.received;
      stopped = transfer(ai, app, item, at);
      // Only a cut after some progress is worth another try; refusals are not.
      if (!stopped || !stopped->cut || at.received <= before) break;
    }
    ::close(at.fd);
    if (stopped) return std::move(stopped->failure);
    if (at.received != item.size || at.digest.hex() != item.sha256) {
      fs::remove(part, error);
      return sentence_failure(kDamaged);
    }
    set_downloaded(*ai, item.name, at.received);
    fs::rename(part, finished, error);
    if (error) return local_failure(error.message());
    if (auto stamp = stamp_of(finished)) (*ai->verified.lock())[item.name] = *stamp;
  }
  if (item.name == "runtime") return unpack_runtime(*ai, finished);
  return std::nullopt;
}

}  // namespace

void start_ai_downloads(std::shared_ptr<Ai> ai, App& app, bool writing) {
  for (const char* name : {"runtime", writing ? "writing-model" : "search-model"}) {
    const DownloadItem& item = download_item(*ai, name);
    if (download_ready(*ai, item)) continue;
    {
      auto status = ai->download_status.lock();
      DownloadStatus& entry = (*status)[item.name];
      if (entry.downloading) continue;
      entry = DownloadStatus{std::nullopt, 0, true};
    }
    asio::post(app.runtime().blocking(), [ai, &app, item] {
      std::optional<Failure> failure;
      try {
        failure = run_download_steps(ai, app, item);
      } catch (const std::exception& error) {
        failure = local_failure(error.what());
      }
      {
        auto status = ai->download_status.lock();
        DownloadStatus& entry = (*status)[item.name];
        entry.downloading = false;
        entry.error = failure ? std::optional<std::string>(sentence_for(*failure)) : std::nullopt;
      }
      ai->index_wakeup.notify();
      raise_ai_changed(app);
    });
  }
}

}  // namespace envelark::app
