// Starting and stopping the test servers.
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Runs real and scripted mail servers as child processes for tests, and drives or inspects them
// through files, command-line tools and sockets. A server's constructor makes its temporary
// directory, writes the keys or settings needed, launches a Process and waits until it is ready,
// so a constructed object can be used at once; a failed start throws with the output collected.
// The Python servers report readiness with a "PORT n" line on a pipe, while the daemons are polled
// through their ports or socket file. Short-lived tools go through run_command, which waits for
// them. Shutdown must come before the directory is removed, as logs, mail and settings all live
// there.
extern char** environ;

namespace envelark::peers {

namespace {

using namespace std::chrono_literals;

// Throwing rather than exiting lets the members already built be destroyed, so a constructor that
// fails midway still removes its directory and stops its child.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The result borrows the characters of `argv`, so those strings must outlive it and stay unchanged
// until the exec or spawn call. The null pointer at the end is what marks the end of the list: two
// arguments give three entries.
std::vector<char*> argv_of(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& arg : argv) out.push_back(const_cast<char*>(arg.c_str()));
  out.push_back(nullptr);
  return out;
}

// Replaces whatever the file held, which the retry loops rely on when they write new ports into
// the same configuration. The check after the write catches a failed open too, because an unopened
// stream refuses the text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  if (!file) fail("can't write " + path);
}

// Hands a message to a mail filter through milter_feed.py and gives the fields it adds.
std::vector<std::string> feed_filter(const std::string& dir, const std::string& where,
                                     const std::string& client, const std::string& message) {
  const std::string file = dir + "/message";
  // Each call overwrites the same message file, so feeds to one filter must follow one another.
  write_file(file, message);
  Process feeder({"/usr/bin/python3", std::string(ENVELARK_PEERS_DIR) + "/milter_feed.py", where,
                  client, file},
                 dir + "/feed.out", true);
  std::vector<std::string> fields;
  // read_line gives an empty string for a blank line, for the end of the output and for a timeout
  // alike, and each of them ends the list. The 20 seconds apply to each line, not to the whole
  // exchange.
  for (std::string line = feeder.read_line(20s); !line.empty(); line = feeder.read_line(20s))
    fields.push_back(line);
  return fields;
}

}  // namespace

// A port that was free a moment ago; the caller retries if another process takes it first.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port stays 0, which asks the kernel to pick a free one; getsockname then tells
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Makes a real connection and drops it at once without sending anything, so the server being
// probed sees a client come and go. On loopback a port without a listener refuses immediately,
// which keeps the polling loops quick.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A file that is missing or can't be opened reads as an empty string. Logs can therefore be asked
// for before the server has written any.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards. The directory
  // is open to its owner alone; servers that switch to another user need its mode widened.
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The overload with an error code is used because a destructor must not throw; what can't be
  // removed is left behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Standard error goes to `output_file`, and standard output to the pipe or to the same file;
// standard input is empty. The program needs a full path, as execv doesn't search PATH. A program
// that can't be executed raises no exception here: the child exits with 127, and the caller
// notices through running() or an empty read_line.
Process::Process(const std::vector<std::string>& argv, const std::string& output_file,
                 bool pipe_output, bool own_group) {
  int pipe_fds[2] = {-1, -1};
  if (pipe_output && ::pipe(pipe_fds) != 0) fail("pipe failed");
  // Built before the fork: if another thread held the allocator's lock at that moment, allocating
  // in the child could hang.
  auto args = argv_of(argv);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) fail("fork failed");
  if (pid_ == 0) {
    // A test that dies before its destructors run must not leave its servers behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between the fork and the prctl call, its death signal would never arrive.
    // A changed parent id reveals that, so the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    if (own_group) ::setpgid(0, 0);
    // Appending keeps the output of earlier attempts and restarts that used the same file, so an
    // error message can show all of it.
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(pipe_output ? pipe_fds[1] : out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    if (pipe_output) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Set on both sides, so that the group exists whichever runs first.
  if (own_group) ::setpgid(pid_, pid_);
  // The parent has to give up its copy of the write end, or reading would never reach the end of
  // the output after the child exits.
  if (pipe_output) {
    ::close(pipe_fds[1]);
    output_ = pipe_fds[0];
  }
}

Process::~Process() {
  // The child is stopped while the pipe is still open; closing the read end first could kill it
  // with SIGPIPE if it writes while shutting down.
  stop();
  if (output_ >= 0) ::close(output_);
}

// Returns one line without its newline. A read may bring more than that, and the rest waits in
// pending_: after "PORT 4000\nready\n" arrives, this call gives "PORT 4000" and the next gives
// "ready" without touching the pipe.
std::string Process::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On a timeout an unfinished line stays in pending_, so a later call can complete it.
    if (left <= 0ms) return {};
    pollfd fd{output_, POLLIN, 0};
    // A timeout or an interrupting signal only leads back to the deadline check, which decides
    // whether to go on waiting.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const auto got = ::read(output_, buffer, sizeof buffer);
    // End of output or a read error: a last piece without a newline is not returned.
    if (got <= 0) return {};
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  const auto end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

// More than a question: a child that has exited is reaped here and pid_ becomes -1. The kernel may
// give a reaped id to another process, so the signalling methods call this first and do nothing
// once the child is gone.
bool Process::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  // Allows 100 rounds of 20 ms, about two seconds, for an orderly exit before SIGKILL. Each round
  // also reaps the child if it has ended.
  for (int i = 0; i < 100; ++i) {
    if (!running()) return;
    std::this_thread::sleep_for(20ms);
  }
  kill();
}

// SIGKILL can't be caught or ignored, so the blocking wait that follows needs no time limit.
void Process::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Needs a Process made with own_group, since the negative id addresses the group whose number is
// pid_. Only the leader is our child, so kill() can reap it alone; the other members may take a
// moment longer to disappear, and callers must wait for that themselves.
void Process::kill_group() {
  if (!running()) return;
  ::kill(-pid_, SIGKILL);
  kill();
}

// Runs a tool to its end with `input` on its standard input and its output discarded. Returns the
// exit status, or -1 if a signal ended it; a tool that can't be started throws. Unlike Process, it
// looks the program up in PATH.
int run_command(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (::pipe(in) != 0) fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  // If the child kept this copy of the write end, its own standard input would never end.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto args = argv_of(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    fail("can't start " + argv[0]);
  }
  // One write may take only part of the input, so `at` counts what has gone through. The pipe is
  // closed before waiting, because a child that reads to the end of its input would otherwise
  // never finish.
  for (std::size_t at = 0; at < input.size();) {
    const auto wrote = ::write(in[1], input.data() + at, input.size() - at);
    if (wrote <= 0) break;
    at += static_cast<std::size_t>(wrote);
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Leaves the authority's certificate and the server's certificate and key in `dir`, under fixed
// names, so one directory holds one authority. The certificates last two days.
TestCa make_test_ca(const std::string& dir, const std::string& dns_name) {
  TestCa ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_key = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string extensions = dir + "/server.ext";
  // Signing a request with `openssl x509 -req` doesn't carry over extensions from the request by
  // default, so the names go in a separate file. Listing the loopback addresses beside the DNS
  // name lets clients connect by either.
  write_file(extensions, "subjectAltName=DNS:" + dns_name +
                             ",IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
                             "extendedKeyUsage=serverAuth\n");
  // The order matters: the authority comes first, then the server's key and request, then the
  // signature, which needs the results of both.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", ca_key, "-out", ca.ca_file, "-days", "2", "-subj",
       "/CN=Envelark test authority"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", ca.key_file, "-out", csr, "-subj", "/CN=" + dns_name},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_file, "-CAkey", ca_key,
       "-CAcreateserial", "-out", ca.cert_file, "-days", "2", "-extfile", extensions},
  };
  for (const auto& step : steps) {
    if (run_command(step) != 0) fail("openssl failed making the test authority");
  }
  ::chmod(ca.key_file.c_str(), 0644);  // Dovecot reads it as its own user
  return ca;
}

// Makes a root and a certificate signed by it that carries the given logotype bytes. `name`
// prefixes each file, so several marks can share a directory if their names differ. With
// `brand_indicator` false the certificate gets the ordinary server purpose instead.
MarkCertificate make_mark_certificate(const std::string& dir, const std::string& name,
                                      const std::string& domain, const std::string& logotype_der,
                                      bool brand_indicator) {
  const std::string base = dir + "/" + name;
  MarkCertificate mark{base + "-root.pem", base + ".pem"};
  static const char* kDigits = "0123456789ABCDEF";
  std::string hex;
  // Writes each byte as two hex digits: 0xA1 gives "A1", from 10 and 1. The loop variable is
  // unsigned because a negative char would index before the start of the digits.
  for (unsigned char c : logotype_der) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  // The "DER:" prefix makes openssl take the hex as the extension's raw value, without
  // interpreting it, so a test can supply malformed bytes as well.
  write_file(base + ".ext",
             "basicConstraints=CA:FALSE\nsubjectAltName=DNS:" + domain +
                 "\nextendedKeyUsage=" + (brand_indicator ? "1.3.6.1.5.5.7.3.31" : "serverAuth") +
                 "\n1.3.6.1.5.5.7.1.12=DER:" + hex + "\n");
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       base + "-root.key",
       "-out",
       mark.root_file,
       "-days",
       "30",
       "-subj",
       "/CN=Mark test authority " + name,
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + domain},
      {"openssl", "x509", "-req", "-in", base + ".csr", "-CA", mark.root_file, "-CAkey",
       base + "-root.key", "-CAcreateserial", "-out", mark.cert_file, "-days", "10", "-extfile",
       base + ".ext"},
  };
  for (const auto& step : steps) {
    if (run_command(step) != 0) fail("openssl failed making a mark certificate");
  }
  return mark;
}

// The directory's mode is widened because Dovecot's processes may run as other users, who have to
// reach the files inside.
Dovecot::Dovecot(Options options) : dir_("envelark-dovecot"), ca_(make_test_ca(dir_.path())) {
  ::chmod(dir_.path().c_str(), 0755);
  // The ports are part of the configuration, so each attempt picks new ones and writes it again
  // before launching.
  for (int attempt = 0; attempt < 5; ++attempt) {
    plain_port_ = free_port();
    tls_port_ = free_port();
    write_config(options);
    if (launch()) return;  // otherwise most likely a port was taken meanwhile: try others
  }
  fail("Dovecot didn't start: " + output());
}

Dovecot::~Dovecot() {
  // Runs before the members are destroyed, so the server has ended before its directory is
  // removed, whatever order the members are in.
  if (master_) master_->stop();
}

bool Dovecot::launch() {
  // -F keeps the master in the foreground, so the Process holds the master's own id. It gets its
  // own group so that stop() can reach the processes it starts.
  master_ =
      std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", config_},
                                dir_.path() + "/master.out", false, true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && master_->running() &&
         !(accepts(plain_port_) && accepts(tls_port_))) {
    std::this_thread::sleep_for(20ms);
  }
  // Checked again because the loop also ends on a timeout or an early exit. The ports alone prove
  // nothing: another process that took one would answer too, hence running() as well.
  if (master_->running() && accepts(plain_port_) && accepts(tls_port_)) return true;
  master_.reset();
  return false;
}

std::string Dovecot::output() const {
  return read_file(dir_.path() + "/dovecot.log") + read_file(dir_.path() + "/master.out");
}

// Cuts the server off abruptly, as a test of lost connections needs. The ports, configuration and
// mail are kept, so start() brings it back at the same addresses.
void Dovecot::stop() {
  if (!master_) return;
  // The master's own shutdown lets the mail processes carry on for a second or so.
  master_->kill_group();
  master_.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Only the master has been reaped by now; the rest of the group may hold the listening sockets a
  // little longer, and a restart would then find the ports taken.
  while (accepts(plain_port_) || accepts(tls_port_)) {
    if (std::chrono::steady_clock::now() > deadline) fail("Dovecot's ports stayed open");
    std::this_thread::sleep_for(20ms);
  }
}

// Makes a single attempt on the old ports, unlike the constructor, because clients already know
// the address. Does nothing while a master is held.
void Dovecot::start() {
  if (master_) return;
  if (!launch()) fail("Dovecot didn't start again: " + output());
}

// May run several times for one object, so each step tolerates what an earlier run left. Sets
// config_, which both launch() and doveadm() depend on.
void Dovecot::write_config(const Options& options) {
  const std::string& d = dir_.path();
  // Mail is owned by an ordinary user: as root that is "mail", otherwise the user running.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  std::string internal_user, login_user;
  if (uid == 0) {
    const passwd* mail = ::getpwnam("mail");
    if (mail == nullptr) fail("no user 'mail' to own the test mail");
    uid = mail->pw_uid;
    gid = mail->pw_gid;
    internal_user = "dovecot";
    login_user = "dovenull";
  } else {
    // Without root's rights Dovecot can't switch users, so every role falls to the user running
    // the tests.
    const passwd* self = ::getpwuid(uid);
    internal_user = login_user = self ? self->pw_name : "nobody";
  }
  // Kept for deliver(), which hands the files it writes to the same owner.
  mail_uid_ = uid;
  mail_gid_ = gid;
  std::filesystem::create_directories(d + "/home");
  std::filesystem::create_directories(d + "/run");
  std::filesystem::create_directories(d + "/state");
  ::chown((d + "/home").c_str(), uid, gid);
  std::string users;
  for (const auto& [name, password] : options.users) {
    // A passwd-file line is split at colons, so neither a name nor a password may contain one. The
    // empty fields leave user id, group and home to the userdb below: "bob" with "pw" becomes
    // "bob:{PLAIN}pw::::::".
    users += name + ":{PLAIN}" + password + "::::::\n";
  }
  write_file(d + "/passwd", users);
  std::ostringstream c;
  c << "base_dir = " << d << "/run\n"
    << "state_dir = " << d << "/state\n"
    << "log_path = " << d << "/dovecot.log\n"
    << "protocols = imap\n"
    << "listen = 127.0.0.1\n"
    << "ssl = yes\n"
    << "ssl_cert = <" << ca_.cert_file << "\n"
    << "ssl_key = <" << ca_.key_file << "\n"
    << "auth_mechanisms = plain login" << (options.oauth ? " xoauth2 oauthbearer" : "") << "\n"
    << "disable_plaintext_auth = no\n"
    // Failed sign-ins are part of the tests: no waiting after them.
    << "auth_failure_delay = 0\n"
    << "login_trusted_networks = 127.0.0.0/8\n"
    << "mail_location = maildir:~/Maildir\n"
    << "default_internal_user = " << internal_user << "\n"
    << "default_login_user = " << login_user << "\n"
    << "first_valid_uid = " << uid << "\n"
    << "last_valid_uid = " << uid << "\n";
  if (options.refuse_unreadable) c << "imap_fetch_failure = no-after\n";
  // Zero leaves Dovecot's own limit in force.
  if (options.most_connections > 0) {
    c << "mail_max_userip_connections = " << options.most_connections << "\n";
  }
  // An explicit list replaces the one Dovecot would announce. CONDSTORE and QRESYNC aren't in it,
  // so clients see a server without change tracking.
  if (!options.change_tracking) {
    c << "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE LITERAL+ UIDPLUS "
         "NAMESPACE SPECIAL-USE\n";
  }
  // This block is left open on purpose: with OAuth, the lines below restrict it, close it and open
  // a second one; the brace written after the condition closes whichever is open.
  c << "passdb {\n  driver = passwd-file\n  args = " << d << "/passwd\n";
  if (options.oauth) {
    // The passwords stay with the password mechanisms; a token is only ever checked by asking
    // the authorization server, whose authority is copied here for the auth process to read.
    const std::string oauth_ca = d + "/oauth-ca.pem";
    // Overwriting is needed because a retry comes through here again.
    std::filesystem::copy_file(options.oauth->ca_file, oauth_ca,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(oauth_ca.c_str(), 0644);
    write_file(d + "/oauth2.conf",
               "introspection_mode = post\nintrospection_url = " + options.oauth->url +
                   "\nusername_attribute = username\n"
                   "active_attribute = active\nactive_value = true\n"
                   "tls_ca_cert_file = " +
                   oauth_ca + "\n");
    c << "  mechanisms = plain login\n}\n"
      << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " << d
      << "/oauth2.conf\n";
  }
  // The home path in the userdb must agree with the one maildir() builds, or delivered files would
  // land where the server never looks. The empty chroot settings let the services run without
  // root's rights.
  c << "}\n"
    // Every passdb is tied to its mechanisms, so a lookup without one (doveadm) would find no
    // passdb to confirm the user: the static userdb takes every user as it is.
    << "userdb {\n  driver = static\n  args = uid=" << uid << " gid=" << gid << " home=" << d
    << "/home/%u" << (options.oauth ? " allow_all_users=yes" : "") << "\n}\n"
    << "service imap-login {\n  chroot =\n"
    << "  inet_listener imap {\n    port = " << plain_port_ << "\n  }\n"
    << "  inet_listener imaps {\n    port = " << tls_port_
    << "\n    ssl = yes\n  }\n}\n"
    // Without its socket the sign-in penalty for repeated failures is off.
    << "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
    << "service stats {\n  chroot =\n}\n"
    << "namespace inbox {\n  inbox = yes\n  separator = /\n";
  for (const auto& [name, use] :
       std::vector<std::pair<std::string, std::string>>{{"Sent", "\\Sent"},
                                                        {"Drafts", "\\Drafts"},
                                                        {"Trash", "\\Trash"},
                                                        {"Junk", "\\Junk"},
                                                        {"Archive", "\\Archive"}}) {
    // "auto = create" makes these mailboxes exist without a client creating them first.
    c << "  mailbox " << name << " {\n    special_use = " << use << "\n    auto = create\n  }\n";
  }
  c << "}\n";
  config_ = d + "/dovecot.conf";
  write_file(config_, c.str());
}

std::string Dovecot::imap_address() const {
  return "imap://127.0.0.1:" + std::to_string(plain_port_);
}

// The server listens on the IPv4 loopback address only, so the client must be able to reach that
// through "localhost".
std::string Dovecot::imaps_address() const {
  return "imaps://localhost:" + std::to_string(tls_port_);
}

// Passing config_ points the tool at this server rather than one installed on the machine. Returns
// the tool's exit status and leaves it to the caller whether a failure matters.
int Dovecot::doveadm(const std::vector<std::string>& arguments, const std::string& input) const {
  std::vector<std::string> argv = {"doveadm", "-c", config_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_command(argv, input);
}

namespace {

// A process that has exited (gone, or a zombie not yet reaped) has closed its sockets.
bool process_ended(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "State: S (sleeping)" or "State: Z (zombie)"; among the states only the
    // zombie one contains a capital Z.
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  }
  // No status file, or one that vanished while being read, means the process is gone.
  return true;
}

}  // namespace

// Uses a pipe from the shell because run_command discards output. If the listing can't be made,
// the result is empty, just as for a user without sessions.
std::vector<std::string> Dovecot::processes_of(const std::string& user) const {
  std::vector<std::string> pids;
  const std::string who = "doveadm -c '" + config_ + "' who '" + user + "' 2>/dev/null";
  if (FILE* listing = ::popen(who.c_str(), "r")) {
    std::string text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, listing)) text += buffer;
    ::pclose(listing);
    // Lines read "user count proto (pid pid…) (ips)".
    for (std::size_t open = text.find('('); open != std::string::npos;
         open = text.find('(', open + 1)) {
      std::istringstream inside(text.substr(open + 1, text.find(')', open) - open - 1));
      for (std::string word; inside >> word;) {
        if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
          pids.push_back(word);
        }
      }
    }
  }
  return pids;
}

std::size_t Dovecot::connections_of(const std::string& user) const {
  return processes_of(user).size();
}

void Dovecot::kick(const std::string& user) const {
  // kick only signals the user's processes: note them first and wait until they have ended,
  // or a test could still find its connection alive.
  const std::vector<std::string> pids = processes_of(user);
  // A failed kick is an error here, whereas drop_index() ignores the result.
  if (doveadm({"kick", user}) != 0) fail("doveadm kick failed");
  // Waits up to 400 times 25 ms, ten seconds in all, and only for the processes noted above; a
  // client that reconnects meanwhile doesn't prolong it.
  for (int tries = 0; tries < 400; ++tries) {
    if (std::ranges::all_of(pids, process_ended)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  fail("the kicked connections stayed open");
}

// The message passes through Dovecot itself, which updates its indexes as it stores it; deliver()
// writes files behind the server's back instead.
void Dovecot::save(const std::string& user, const std::string& mailbox,
                   const std::string& message) const {
  if (doveadm({"save", "-u", user, "-m", mailbox}, message) != 0) fail("doveadm save failed");
}

void Dovecot::drop_index(const std::string& user, const std::string& mailbox) const {
  // Nobody may hold the index meanwhile; a user with no session is nothing to kick.
  doveadm({"kick", user});
  for (const auto& entry : std::filesystem::directory_iterator(maildir(user, mailbox))) {
    // The prefix covers the index with its log and cache files but not dovecot-uidlist, so the
    // messages keep their UIDs when the index is rebuilt.
    if (entry.path().filename().string().starts_with("dovecot.index")) {
      std::filesystem::remove(entry.path());
    }
  }
}

// In the Maildir++ layout the inbox is the root itself and other mailboxes are dotted directories
// inside it: "Sent" is Maildir/.Sent.
std::string Dovecot::maildir(const std::string& user, const std::string& mailbox) const {
  const std::string root = dir_.path() + "/home/" + user + "/Maildir";
  return mailbox == "INBOX" ? root : root + "/." + mailbox;
}

void Dovecot::deliver(const std::string& user, const std::string& mailbox,
                      const std::vector<std::string>& messages) const {
  const std::string home = dir_.path() + "/home/" + user;
  const std::string folder = maildir(user, mailbox);
  // Parents come before children so that each level gets its owner set. Creating only the deepest
  // path would leave the levels above it belonging to the user running the tests.
  std::vector<std::string> made = {home, home + "/Maildir", folder};
  for (const char* sub : {"/cur", "/new", "/tmp"}) made.push_back(folder + sub);
  for (const auto& path : made) {
    std::filesystem::create_directories(path);
    ::chown(path.c_str(), mail_uid_, mail_gid_);
  }
  // Shared by all servers in the test program and raised on each call, so a later delivery never
  // reuses an earlier file name.
  static int batch = 0;
  ++batch;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Names in delivery order: the server numbers new files in name order.
    char name[64];
    // Zero padding makes name order equal number order: the first message of batch 2 has
    // "M0020000000", and the next "M0020000001". Without it, message 10 would sort before message
    // 2.
    std::snprintf(name, sizeof name, "/new/1700000000.M%03d%07zuP1.envelark", batch, i);
    const std::string path = folder + name;
    write_file(path, messages[i]);
    ::chown(path.c_str(), mail_uid_, mail_gid_);
  }
}

// A new UIDVALIDITY tells IMAP clients that the UIDs they remember for this mailbox no longer
// apply.
void Dovecot::set_uid_validity(const std::string& user, const std::string& mailbox,
                               std::uint32_t validity) const {
  if (doveadm({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(validity),
               mailbox}) != 0) {
    fail("doveadm mailbox update failed");
  }
}

// The scenario travels in a file and the process reports its port itself, so there is no port to
// guess and no retry. The certificate is made even without TLS, so its files exist in either case.
FakeImap::FakeImap(const std::string& scenario, Options options)
    : dir_("envelark-fake-imap"), ca_(make_test_ca(dir_.path(), options.dns_name)) {
  const std::string scenario_file = dir_.path() + "/scenario";
  write_file(scenario_file, scenario);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ENVELARK_PEERS_DIR) + "/fake_imap.py", scenario_file,
                                   dir_.path() + "/log"};
  if (options.tls) argv.insert(argv.end(), {"--tls", ca_.cert_file, ca_.key_file});
  if (options.tls_stall) argv.push_back("--tls-stall");
  argv.insert(argv.end(), {"--listen", options.listen_address});
  server_ = std::make_unique<Process>(argv, dir_.path() + "/server.out", true);
  const std::string line = server_->read_line(10s);
  // An empty line means the server exited or stayed silent for ten seconds. Its standard output is
  // the pipe, so server.out holds what it wrote as errors.
  if (!line.starts_with("PORT ")) {
    fail("the fake IMAP server didn't start: " + read_file(dir_.path() + "/server.out"));
  }
  // Skips the five characters of "PORT ", so "PORT 41234" gives 41234.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::string FakeImap::log() const { return read_file(dir_.path() + "/log"); }

SmtpSink::SmtpSink(Options options)
    : dir_("envelark-smtp"), ca_(make_test_ca(dir_.path())), mode_(options.mode) {
  // Indexed by the mode's numeric value, as is the table in address(). A change to the order of
  // the modes must be made in both tables.
  static constexpr const char* kModes[] = {"starttls", "implicit", "plain", "no-starttls", "open"};
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(ENVELARK_PEERS_DIR) + "/smtp_sink.py",
                                   dir_.path(),
                                   "--mode",
                                   kModes[static_cast<int>(options.mode)],
                                   "--cert",
                                   ca_.cert_file,
                                   ca_.key_file,
                                   "--mechanisms",
                                   options.mechanisms};
  for (const auto& [name, password] : options.users) {
    argv.insert(argv.end(), {"--user", name + ":" + password});
  }
  server_ = std::make_unique<Process>(argv, dir_.path() + "/server.out", true);
  const std::string line = server_->read_line(10s);
  if (!line.starts_with("PORT ")) {
    fail("the SMTP sink didn't start: " + read_file(dir_.path() + "/server.out"));
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
}

std::string SmtpSink::address() const {
  // The fourth entry asks for STARTTLS although the mode is "no-starttls": the client is meant to
  // insist on an upgrade that the server doesn't offer.
  static constexpr const char* kSchemes[] = {
      "smtp+starttls://localhost:", "smtps://localhost:", "smtp://127.0.0.1:",
      "smtp+starttls://localhost:", "smtp://127.0.0.1:"};
  return kSchemes[static_cast<int>(mode_)] + std::to_string(port_);
}

std::string SmtpSink::log() const { return read_file(dir_.path() + "/log"); }

namespace {

// DIR/<stem>1<suffix>, DIR/<stem>2<suffix>, ... up to the first that is missing.
std::vector<std::string> numbered_files(const std::string& dir, const std::string& stem,
                                        const std::string& suffix) {
  std::vector<std::string> out;
  // Counting starts at 1 and stops at the first gap, so files numbered 1, 2 and 4 give two
  // results.
  for (int n = 1;; ++n) {
    const std::string path = dir + "/" + stem + std::to_string(n) + suffix;
    if (!std::filesystem::exists(path)) return out;
    out.push_back(read_file(path));
  }
}

}  // namespace

// Reads the directory on each call, so mail that arrives later shows up in a later call.
std::vector<std::string> SmtpSink::messages() const {
  return numbered_files(dir_.path(), "message-", ".eml");
}

std::vector<std::string> SmtpSink::envelopes() const {
  return numbered_files(dir_.path(), "envelope-", "");
}

OpenDkim::OpenDkim(const std::string& domain, const std::string& authserv_id)
    : dir_("envelark-opendkim") {
  const std::string& dir = dir_.path();
  if (run_command(
          {"/usr/sbin/opendkim-genkey", "-b", "1024", "-d", domain, "-s", "sel", "-D", dir}) != 0)
    fail("opendkim-genkey failed");
  // The record text holds the key as one quoted string of "p=..." among others.
  const std::string record = read_file(dir + "/sel.txt");
  // Takes the text from "p=" up to the closing quote. The tool splits long keys over several
  // quoted strings, and 1024 bits are few enough to fit in one; a longer key would be cut at the
  // first quote.
  const std::size_t p = record.find("p=");
  const std::size_t end = record.find('"', p);
  if (p == std::string::npos || end == std::string::npos) fail("no public key in sel.txt");
  // The filter looks public keys up in this file instead of the DNS, so signatures can be verified
  // without a name server.
  write_file(dir + "/keys",
             "sel._domainkey." + domain + " v=DKIM1; k=rsa; " + record.substr(p, end - p) + "\n");
  const passwd* user = ::getpwuid(::getuid());
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    // Mode "sv" both signs and verifies. InternalHosts names the loopback address, so the client
    // address given to feed() decides: mail from there is signed, and mail from elsewhere is
    // verified.
    write_file(dir + "/opendkim.conf",
               "Mode sv\nDomain " + domain + "\nSelector sel\nKeyFile " + dir +
                   "/sel.private\nTestPublicKeys " + dir + "/keys\nAuthservID " + authserv_id +
                   "\nSocket inet:" + std::to_string(port_) +
                   "@127.0.0.1\nBackground no\nSyslog no\nUserID " +
                   (user ? user->pw_name : "root") +
                   "\nInternalHosts 127.0.0.1\nSignatureAlgorithm rsa-sha256\n"
                   "Canonicalization relaxed/relaxed\nRequireSafeKeys no\nSubDomains "
                   "yes\nAlwaysAddARHeader yes\n");
    // Kept in the foreground by -f, so that running() and stop() act on the filter itself.
    filter_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/opendkim", "-f", "-x", dir + "/opendkim.conf"},
        dir + "/filter.out", false);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && filter_->running() && !accepts(port_))
      std::this_thread::sleep_for(20ms);
    if (filter_->running() && accepts(port_)) return;
    filter_->stop();
  }
  fail("OpenDKIM didn't start: " + read_file(dir + "/filter.out"));
}

OpenDkim::~OpenDkim() {
  if (filter_) filter_->stop();
}

std::vector<std::string> OpenDkim::feed(const std::string& message,
                                        const std::string& client) const {
  return feed_filter(dir_.path(), std::to_string(port_), client, message);
}

// The filter runs with a private network and its own view of the file system, where a small DNS
// server answers with the given records. It needs no port on the host, so unlike OpenDKIM there is
// nothing to retry.
OpenDmarc::OpenDmarc(const std::string& authserv_id,
                     const std::map<std::string, std::string>& records)
    : dir_("envelark-opendmarc") {
  const std::string& dir = dir_.path();
  // Mounted over the system's resolver file by the script, inside the private mount namespace
  // only; the host's own lookups are unaffected.
  write_file(dir + "/resolv.conf", "nameserver 127.0.0.1\n");
  write_file(dir + "/opendmarc.conf",
             "AuthservID " + authserv_id + "\nTrustedAuthservIDs " + authserv_id +
                 "\nSocket local:" + dir +
                 "/sock\nBackground false\nSyslog false\n"
                 "SPFSelfValidate false\nRequiredHeaders false\nRejectFailures false\n"
                 "PublicSuffixList /usr/share/publicsuffix/public_suffix_list.dat\n");
  std::string dns =
      "dnsmasq --no-daemon --port=53 --listen-address=127.0.0.1 --bind-interfaces "
      "--no-resolv --no-hosts --log-facility=" +
      dir + "/dns.log";
  // Each record becomes one argument quoted for the shell, so names and texts must not contain a
  // single quote.
  for (const auto& [name, text] : records) dns += " '--txt-record=" + name + "," + text + "'";
  // dnsmasq stays in the foreground so that it never changes its user (which a user namespace
  // refuses); both children go, and are waited for, when the script is stopped.
  write_file(dir + "/run.sh", "set -e\nip link set lo up\nmount --bind " + dir +
                                  "/resolv.conf /etc/resolv.conf\n" + dns +
                                  " &\nd=$!\nsleep 0.2\n"
                                  "opendmarc -f -c " +
                                  dir +
                                  "/opendmarc.conf &\no=$!\n"
                                  "trap 'kill $d; kill -9 $o; wait; exit 0' TERM INT\nwait\n");
  // Port 53 is free in the new network namespace whatever the host runs. The filter's socket is a
  // file path, which still connects across network namespaces, so the test can reach it from
  // outside.
  std::vector<std::string> argv = {"/usr/bin/unshare", "-n", "-m", "/bin/sh", dir + "/run.sh"};
  // An ordinary user may create these namespaces only as root of a new user namespace, which -r
  // sets up. It goes in right after the program name.
  if (::geteuid() != 0) argv.insert(argv.begin() + 1, "-r");
  filter_ = std::make_unique<Process>(argv, dir + "/filter.out", false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && filter_->running() &&
         !std::filesystem::exists(dir + "/sock"))
    std::this_thread::sleep_for(20ms);
  if (!filter_->running() || !std::filesystem::exists(dir + "/sock"))
    fail("OpenDMARC didn't start: " + read_file(dir + "/filter.out"));
}

OpenDmarc::~OpenDmarc() {
  // The signal reaches the shell script, because unshare replaces itself with it; the script's
  // trap then ends both servers.
  if (filter_) filter_->stop();
}

std::vector<std::string> OpenDmarc::feed(const std::string& message) const {
  // The client address is an outside one because OpenDMARC by default ignores mail from the
  // loopback address and would add nothing.
  return feed_filter(dir_.path(), dir_.path() + "/sock", "203.0.113.5", message);
}

}  // namespace envelark::peers
