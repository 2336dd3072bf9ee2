// Real and scripted servers for tests, started on 127.0.0.1 by the tests themselves: Dovecot
// with a configuration of its own, the scripted fake IMAP server, the SMTP sink, and the
// OpenDKIM and OpenDMARC filters.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace envelark::peers {

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A child process started by a test and stopped (by its id) when the object goes.
class Process {
 public:
  // Starts `argv`; its output goes to `output_file` unless `pipe_output`, which keeps its
  // standard output readable with read_line. With `own_group` it leads a process group of its
  // own, which kill_group ends with everything it started.
  Process(const std::vector<std::string>& argv, const std::string& output_file, bool pipe_output,
          bool own_group = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output, or empty text when none comes within `limit`.
  std::string read_line(std::chrono::milliseconds limit);
  bool running();
  void stop();
  // Ends it at once with SIGKILL, as a crash would, and reaps it.
  void kill();
  // The same for every process of its group (see own_group).
  void kill_group();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

// A loopback port that was free a moment ago; the caller retries if another process takes it.
std::uint16_t free_port();
// Whether something accepts TCP connections on that loopback port.
bool accepts(std::uint16_t port);

// The whole of a file, or empty text when it can't be read.
std::string read_file(const std::string& path);

// Runs a command to its end and returns its exit status; `input` goes to its standard input.
int run_command(const std::vector<std::string>& argv, const std::string& input = {});

// A certificate authority made for one test, and a server certificate it signed.
struct TestCa {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
// The server certificate names `dns_name` and the loopback addresses 127.0.0.1 and ::1.
TestCa make_test_ca(const std::string& dir, const std::string& dns_name = "localhost");

// A mark-certificate authority (a root valid 30 days) and a certificate it signed for
// `domain`, valid 10 days, carrying `logotype_der` as its logotype extension's value and, when
// `brand_indicator`, the brand-indicator extended key usage (else serverAuth). PEM files.
struct MarkCertificate {
  std::string root_file;
  std::string cert_file;
};
MarkCertificate make_mark_certificate(const std::string& dir, const std::string& name,
                                      const std::string& domain, const std::string& logotype_der,
                                      bool brand_indicator = true);

// Dovecot 2.3 from the system, run from its own directory with passwd-file users, Maildir and
// special-use folders (Sent, Drafts, Trash, Junk, Archive), on a plain port and a TLS port.
class Dovecot {
 public:
  // An OAuth authorization server's token introspection (RFC 7662), asked by POST over HTTPS.
  struct OAuthIntrospection {
    std::string url;
    std::string ca_file;  // the authority that signed its certificate
  };
  struct Options {
    std::map<std::string, std::string> users = {{"alice", "secret"}};
    // Off: the server announces neither CONDSTORE nor MOVE nor IDLE.
    bool change_tracking = true;
    // Set: XOAUTH2 and OAUTHBEARER are offered too, and a token signs in the user it was issued
    // to (whether or not that user has a password here).
    std::optional<OAuthIntrospection> oauth = std::nullopt;
    // Set: a FETCH that meets a message the server can't read answers the rest and then NO
    // (and ends the connection when that message is asked for again); by default the server
    // ends the connection at once.
    bool refuse_unreadable = false;
    // Set: a user's connections beyond this many from one address are turned away at sign-in.
    int most_connections = 0;
  };

  explicit Dovecot(Options options);
  Dovecot() : Dovecot(Options{}) {}
  ~Dovecot();

  std::uint16_t plain_port() const { return plain_port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string imap_address() const;   // "imap://127.0.0.1:port"
  std::string imaps_address() const;  // "imaps://localhost:port"
  const std::string& ca_file() const { return ca_.ca_file; }

  // Ends the server at once, every process of it, as a crash would: its connections close
  // in the middle of whatever they were doing and nothing listens on its ports.
  void stop();
  // Starts it again on the same ports, with the same configuration and mail.
  void start();

  // doveadm with this server's configuration; its exit status.
  int doveadm(const std::vector<std::string>& arguments, const std::string& input = {}) const;
  void kick(const std::string& user) const;
  // How many IMAP connections the user has open now (one process each).
  std::size_t connections_of(const std::string& user) const;
  // Stores one message (RFC 5322 text) in a user's mailbox.
  void save(const std::string& user, const std::string& mailbox, const std::string& message) const;
  // Delivers many messages at once straight into the user's Maildir ("INBOX" or a top-level
  // folder), in the given order; the server numbers them when it next looks.
  void deliver(const std::string& user, const std::string& mailbox,
               const std::vector<std::string>& messages) const;
  // Gives the mailbox a new UIDVALIDITY, as a server does when it rebuilds a folder.
  void set_uid_validity(const std::string& user, const std::string& mailbox,
                        std::uint32_t validity) const;
  // Throws away the mailbox's index, as when one is lost and built again: its UIDs and
  // UIDVALIDITY stay, and its MODSEQs start over from the bottom.
  void drop_index(const std::string& user, const std::string& mailbox) const;
  // The user's Maildir folder of a mailbox.
  std::string maildir(const std::string& user, const std::string& mailbox) const;

 private:
  void write_config(const Options& options);
  // Starts the master process; true once both ports accept.
  bool launch();
  // What the server logged and printed, for a failure's text.
  std::string output() const;
  // The process ids of the user's IMAP connections, as doveadm who lists them.
  std::vector<std::string> processes_of(const std::string& user) const;

  TempDir dir_;
  TestCa ca_;
  std::string config_;
  std::uint16_t plain_port_ = 0;
  std::uint16_t tls_port_ = 0;
  uid_t mail_uid_ = 0;
  gid_t mail_gid_ = 0;
  std::unique_ptr<Process> master_;
};

// The scripted IMAP server (fake_imap.py): one scenario block per connection, every line it
// receives logged. See that script for the scenario format.
class FakeImap {
 public:
  struct Options {
    bool tls = false;
    bool tls_stall = false;                    // accept TCP, never finish the TLS handshake
    std::string dns_name = "localhost";        // the name in the server certificate
    std::string listen_address = "127.0.0.1";  // or "::1"
  };

  explicit FakeImap(const std::string& scenario, Options options);
  explicit FakeImap(const std::string& scenario) : FakeImap(scenario, Options{}) {}

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  // What the server received so far, "<connection> <line>" per line.
  std::string log() const;

 private:
  TempDir dir_;
  TestCa ca_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

// The SMTP submission server (smtp_sink.py, aiosmtpd): sign-in required, scripted refusals by
// address, and every event and message it receives recorded. See that script for the scripts.
class SmtpSink {
 public:
  // Open: plain, and mail is taken without a sign-in (a relay behind a server that signs in).
  enum class Mode { StartTls, ImplicitTls, Plain, NoStartTls, Open };
  struct Options {
    Mode mode = Mode::StartTls;
    std::map<std::string, std::string> users = {{"alice", "secret"}};
    std::string mechanisms = "PLAIN LOGIN";  // the password mechanisms offered besides XOAUTH2
  };

  explicit SmtpSink(Options options);
  SmtpSink() : SmtpSink(Options{}) {}

  std::uint16_t port() const { return port_; }
  const std::string& ca_file() const { return ca_.ca_file; }
  // The address in account settings form: "smtp+starttls://localhost:port" and so on.
  std::string address() const;
  // The events so far, one per line.
  std::string log() const;
  // The messages received so far, in order, as the server read them.
  std::vector<std::string> messages() const;
  // Their envelopes: the sender, then one recipient per line.
  std::vector<std::string> envelopes() const;

 private:
  TempDir dir_;
  TestCa ca_;
  Mode mode_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> server_;
};

// The OpenDKIM mail filter from the system with a key made for the test: it signs mail that
// comes from 127.0.0.1 for `domain` and verifies mail from anywhere else, stamping its
// Authentication-Results with `authserv_id`. Its public key is given to it directly, so no DNS
// is asked. Messages reach it through milter_feed.py.
class OpenDkim {
 public:
  OpenDkim(const std::string& domain, const std::string& authserv_id);
  ~OpenDkim();

  // The header fields the filter adds to the message (RFC 5322 text), "Name: value" each, its
  // folded lines joined by spaces; `client` is the address the message is said to come from.
  std::vector<std::string> feed(const std::string& message, const std::string& client) const;

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> filter_;
};

// The OpenDMARC mail filter from the system, judging mail by the DKIM and SPF results that an
// Authentication-Results field stamped `authserv_id` already carries and by the DMARC records
// given here (name to TXT text). It runs in network and mount namespaces of its own, beside a
// dnsmasq that serves those records on its loopback as the only name server it knows; the
// test reaches it through a local socket.
class OpenDmarc {
 public:
  OpenDmarc(const std::string& authserv_id, const std::map<std::string, std::string>& records);
  ~OpenDmarc();

  // The header fields the filter adds, as OpenDkim::feed gives them.
  std::vector<std::string> feed(const std::string& message) const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> filter_;
};

}  // namespace envelark::peers
