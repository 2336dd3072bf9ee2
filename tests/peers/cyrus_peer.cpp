// Starting Cyrus IMAP from its unpacked packages, and the tokens and IMAP sessions of its users.
#include "cyrus_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace envelark::peers {

namespace {

using namespace std::chrono_literals;

// The first variable that is set wins. ENVELARK_CACHE is used as it stands, while XDG_CACHE_HOME
// gets "/envelark" added and HOME gets "/.cache/envelark", with /root in place of an unset HOME.
std::string cache_dir() {
  if (const char* own = std::getenv("ENVELARK_CACHE")) return own;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) return std::string(xdg) + "/envelark";
  return std::string(std::getenv("HOME") ? std::getenv("HOME") : "/root") + "/.cache/envelark";
}

// Turns each three bytes into four characters of six bits and leaves out the "=" padding, as JWTs
// need. Two bytes left over give three characters and one gives two: the single byte 0xFF becomes
// "_w".
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t at = 0; at < size; at += 3) {
    // Bytes past the end count as zero and are never read, so the unused low bits of the last
    // character are zero.
    const std::uint32_t chunk = (data[at] << 16) | (at + 1 < size ? data[at + 1] << 8 : 0) |
                                (at + 2 < size ? data[at + 2] : 0);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    // The third and fourth characters are written only if the byte that completes them exists; a
    // decoder tells from the length how many bytes there were.
    if (at + 1 < size) out += kAlphabet[(chunk >> 6) & 63];
    if (at + 2 < size) out += kAlphabet[chunk & 63];
  }
  return out;
}

std::string base64url(const std::string& text) {
  return base64url(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The standard form, for the key file: the two URL-safe characters are swapped back and "=" fills
// the text up to a multiple of four, so the byte 0xFF goes from "_w" to "/w==".
std::string base64(const std::string& text) {
  std::string out = base64url(text);
  for (char& c : out) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Replaces the whole file. The one check after the write also catches a failed open, since a
// stream that didn't open stays failed.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) throw std::runtime_error("can't write " + path);
}

// A blocking line-by-line IMAP connection to the loopback port.
class ImapLine {
 public:
  explicit ImapLine(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Ten seconds for each receive: when the server stays silent, recv fails and line() throws, so
    // a test ends instead of hanging.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The destructor doesn't run for an object whose constructor throws, so the socket is closed
    // by hand on this path.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("can't reach Cyrus's IMAP port");
    }
  }
  ~ImapLine() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  ImapLine(const ImapLine&) = delete;
  ImapLine& operator=(const ImapLine&) = delete;

  void send(const std::string& text) {
    // The kernel may take only part of the text, so the loop goes on from the first unsent byte.
    for (std::size_t sent = 0; sent < text.size();) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the whole test process instead of giving an error.
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("IMAP send failed");
      sent += static_cast<std::size_t>(n);
    }
  }
  // Returns the next line without its CRLF. One receive may bring several lines or half of one, so
  // what follows the first CRLF stays in buffer_ for the next call, and the search starts over
  // after each receive, which also finds a CRLF split between two.
  std::string line() {
    for (;;) {
      if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero means that the server closed the connection; a negative result is an error or the
      // ten-second limit.
      if (n <= 0) throw std::runtime_error("IMAP connection ended");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Sends a tagged command and reads up to its tagged answer, which must be OK.
  void command(const std::string& tag, const std::string& text) {
    send(tag + " " + text + "\r\n");
    for (;;) {
      const std::string answer = line();
      // Lines without the tag, such as untagged data, are skipped. The space after the tag keeps
      // "a1" from matching an answer to "a10".
      if (answer.starts_with(tag + " ")) {
        if (!answer.starts_with(tag + " OK")) throw std::runtime_error("Cyrus said: " + answer);
        return;
      }
    }
  }

 private:
  int fd_;
  // Bytes received but not yet returned by line().
  std::string buffer_;
};

// Wraps text in double quotes with a backslash before each quote and backslash, so a"b becomes
// "a\"b". That form suits both IMAP quoted strings and the JSON of token(); the text must hold no
// line breaks, which neither allows.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Prepares the copy and the secret once, then tries ports until a server starts, and signs every
// user in. ca_ is made inside dir_, so dir_ has to stay declared before it.
Cyrus::Cyrus(Options options)
    : dir_("envelark-cyrus"), ca_(make_test_ca(dir_.path())), users_(options.users) {
  const std::string unpacked = cache_dir() + "/cyrus";
  if (::access((unpacked + "/usr/lib/cyrus/bin/master").c_str(), X_OK) != 0) {
    throw std::runtime_error("Cyrus isn't unpacked in " + unpacked + ": run scripts/setup");
  }
  // Cyrus's processes run as nobody, who can't read the cache inside a private home: a copy.
  root_ = dir_.path() + "/root";
  if (run_command({"cp", "-a", unpacked, root_}) != 0) throw std::runtime_error("can't copy Cyrus");
  unsigned char secret[32];
  RAND_bytes(secret, sizeof secret);
  // The length is given because the random bytes may include zeros. The raw bytes are kept for
  // signing in token(), while the server gets them as base64 in its key file.
  jwt_secret_.assign(reinterpret_cast<const char*>(secret), sizeof secret);
  // Another process may take a port between the choice and the start. The ports are part of
  // cyrus.conf, so each attempt picks new ones and writes the configuration again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    imap_port_ = free_port();
    https_port_ = free_port();
    write_config(options);
    if (launch()) break;
    // After the last failed attempt the empty pointer is what tells the check below that nothing
    // started.
    master_.reset();
  }
  if (!master_) {
    throw std::runtime_error("Cyrus didn't start: " + read_file(dir_.path() + "/master.out"));
  }
  // A user's mailboxes are made at the first sign-in.
  for (const auto& [user, password] : users_) imap_session(user, {});
}

Cyrus::~Cyrus() {
  // Stopped here because members are destroyed after this body, so the server's folder still
  // exists while it shuts down.
  if (master_) master_->stop();
}

// Writes all that the server reads: folders, token key, both configuration files and the password
// database. It runs once for each start attempt, so every step has to cope with what an earlier
// one left.
void Cyrus::write_config(const Options& options) {
  const std::string& dir = dir_.path();
  // mkdir makes one level at a time, so parents come before their children; a folder from an
  // earlier attempt is simply kept.
  for (const char* sub : {"/lib", "/lib/socket", "/lib/log", "/spool", "/jwt", "/run"}) {
    ::mkdir((dir + sub).c_str(), 0755);
  }
  // The 32 secret bytes become 44 base64 characters here. token() must sign with the same bytes,
  // or the server refuses its tokens.
  write_file(dir + "/jwt/test.key",
             "-----BEGIN HMAC KEY-----\n" + base64(jwt_secret_) + "\n-----END HMAC KEY-----\n");
  const std::string smtp =
      options.smtp_port ? "127.0.0.1:" + std::to_string(*options.smtp_port) : "127.0.0.1:9";
  // ImapLine speaks without TLS, so allowplaintext has to be on for its LOGIN. The autocreate
  // lines make the folders at a user's first sign-in, which the constructor relies on. Tokens are
  // accepted for an hour from their issue time.
  write_file(dir + "/imapd.conf",
             "configdirectory: " + dir +
                 "/lib\n"
                 "partition-default: " +
                 dir +
                 "/spool\n"
                 "cyrus_user: nobody\n"
                 "sasl_pwcheck_method: auxprop\n"
                 "sasl_auxprop_plugin: sasldb\n"
                 "sasl_sasldb_path: " +
                 dir +
                 "/sasldb2\n"
                 "sasl_mech_list: PLAIN LOGIN\n"
                 "allowplaintext: yes\n"
                 "altnamespace: 1\n"
                 "unixhierarchysep: 1\n"
                 "virtdomains: userid\n"
                 "autocreate_inbox_folders: Sent | Drafts | Trash | Junk | Archive\n"
                 "autocreate_post: 1\n"
                 "autocreate_quota: 0\n"
                 "xlist-sent: Sent\nxlist-drafts: Drafts\nxlist-trash: Trash\n"
                 "xlist-junk: Junk\nxlist-archive: Archive\n"
                 "tls_server_cert: " +
                 ca_.cert_file +
                 "\n"
                 "tls_server_key: " +
                 ca_.key_file +
                 "\n"
                 "idlesocket: " +
                 dir +
                 "/lib/socket/idle\n"
                 "lmtpsocket: " +
                 dir +
                 "/lib/socket/lmtp\n"
                 "notifysocket: " +
                 dir +
                 "/lib/socket/notify\n"
                 "httpmodules: jmap\n"
                 "conversations: 1\n"
                 "conversations_db: twoskip\n"
                 "http_jwt_key_dir: " +
                 dir +
                 "/jwt\n"
                 "http_jwt_max_age: 1h\n"
                 "smtp_backend: host\n"
                 "smtp_host: " +
                 smtp +
                 "/noauth\n"
                 "syslog_prefix: envelark-cyrus\n");
  const std::string bin = root_ + "/usr/lib/cyrus/bin/";
  const std::string config = " -C " + dir + "/imapd.conf";
  // Each program is started on its own and reads the configuration itself, hence the -C option in
  // every command. Both services listen on loopback only, on the ports that launch() then probes.
  write_file(dir + "/cyrus.conf", "START {\n  recover cmd=\"" + bin + "ctl_cyrusdb -r" + config +
                                      "\"\n}\n"
                                      "SERVICES {\n"
                                      "  imap cmd=\"" +
                                      bin + "imapd" + config +
                                      "\" listen=\"127.0.0.1:" + std::to_string(imap_port_) +
                                      "\" prefork=0\n"
                                      "  https cmd=\"" +
                                      bin + "httpd -s" + config +
                                      "\" listen=\"127.0.0.1:" + std::to_string(https_port_) +
                                      "\" prefork=0\n"
                                      "}\n"
                                      "EVENTS {\n  checkpoint cmd=\"" +
                                      bin + "ctl_cyrusdb -c" + config +
                                      "\" period=30\n}\n"
                                      "DAEMON {\n  idled cmd=\"" +
                                      bin + "idled" + config + "\"\n}\n");
  ::unlink((dir + "/sasldb2").c_str());
  for (const auto& [user, password] : options.users) {
    const auto at = user.find('@');
    std::vector<std::string> argv = {"saslpasswd2", "-p", "-c", "-f", dir + "/sasldb2"};
    if (at != std::string::npos) argv.insert(argv.end(), {"-u", user.substr(at + 1)});
    argv.push_back(user.substr(0, at));
    if (run_command(argv, password) != 0) throw std::runtime_error("saslpasswd2 failed");
  }
  // Has to come last, since the files above belong to the user running the test and the server's
  // processes, as nobody, must write here. Changing the owner needs root.
  if (run_command({"chown", "-R", "nobody:nogroup", dir}) != 0) {
    throw std::runtime_error("can't hand Cyrus's folder to nobody");
  }
}

// Returns true as soon as both ports accept connections, and false when the master exits or ten
// seconds pass. A failed master stays in master_ for the constructor to drop.
bool Cyrus::launch() {
  const std::string& dir = dir_.path();
  // The unpacked libraries, found through the variable the master passes on to its services.
  ::setenv("LD_LIBRARY_PATH", (root_ + "/usr/lib/x86_64-linux-gnu").c_str(), 1);
  // Started while the variable is set, so that it inherits it; the variable goes away right after,
  // so later commands use the system's own libraries.
  master_ = std::make_unique<Process>(
      std::vector<std::string>{root_ + "/usr/lib/cyrus/bin/master", "-C", dir + "/imapd.conf", "-M",
                               dir + "/cyrus.conf", "-p", dir + "/run/master.pid", "-D"},
      dir + "/master.out", false, true);
  ::unsetenv("LD_LIBRARY_PATH");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Watching the process as well ends the wait early when the master exits at once, so the next
  // attempt needn't wait out the deadline.
  while (std::chrono::steady_clock::now() < deadline && master_->running()) {
    if (accepts(imap_port_) && accepts(https_port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string Cyrus::base_url() const { return "https://localhost:" + std::to_string(https_port_); }

std::string Cyrus::token(const std::string& user) const {
  // Cyrus takes exactly this header and exactly these two claims.
  const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
  // The user name is escaped by quoted(), while the issue time is a bare number of seconds.
  const std::string payload = base64url("{\"sub\":" + quoted(user) +
                                        ",\"iat\":" + std::to_string(std::time(nullptr)) + "}");
  // The signature covers the two encoded parts and the dot exactly as they are sent, not the JSON
  // behind them.
  const std::string signed_part = header + "." + payload;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 gives 32 bytes, which make 43 characters at the end of the token.
  HMAC(EVP_sha256(), jwt_secret_.data(), static_cast<int>(jwt_secret_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &size);
  return signed_part + "." + base64url(mac, size);
}

// A refused command throws before LOGOUT, and the connection is then closed by ImapLine's
// destructor. An unknown user throws from users_.at().
void Cyrus::imap_session(const std::string& user, const std::vector<std::string>& commands) const {
  ImapLine imap(imap_port_);
  imap.line();  // the greeting
  imap.command("a0", "LOGIN " + quoted(user) + " " + quoted(users_.at(user)));
  int n = 1;
  for (const std::string& command : commands) imap.command("a" + std::to_string(n++), command);
  imap.command("z", "LOGOUT");
}

void Cyrus::append(const std::string& user, const std::string& mailbox,
                   const std::string& message) const {
  // The "+" lets the message follow at once, without waiting for the server's go-ahead. The size
  // counts bytes and must be exact: "hello" is sent as {5+}, CRLF, hello, and command() adds the
  // CRLF that ends the command.
  imap_session(user, {"APPEND " + quoted(mailbox) + " {" + std::to_string(message.size()) +
                      "+}\r\n" + message});
}

}  // namespace envelark::peers
