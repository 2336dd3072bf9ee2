// For tests: update packages made on the spot (tar.gz archives of chosen members) and a minisign
// key of the test's own that signs them.
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace envelark::platform::testing {

// Builds the inputs of the update-package tests in memory. A list of Member values becomes archive
// bytes through make_archive; SigningKey then signs such bytes and writes its key and signatures
// as minisign files, each wrapped once more in Base64. Member paths and link targets go into the
// archive as given, so a test can also build packages that an installer has to refuse.
struct Member {
  std::string path;
  std::string content;    // a file's bytes
  int mode = 0644;        // with the type below
  char type = 'f';        // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' device
  std::string link = {};  // a link's target
};

inline std::string make_archive(const std::vector<Member>& members) {
  // The compressed archive has to fit in this 1 MiB; libarchive counts the bytes written in
  // `used`.
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("can't make an archive");
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.link.c_str());
        break;
      case 'h':
        // A hard link is an entry with a target and no size of its own, since its bytes belong to
        // the member it names.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.link.c_str());
        break;
      case 'c': archive_entry_set_filetype(e, AE_IFCHR); break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        // The header goes out before the data, so the size has to be known here.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(a, e);
    if (m.type == 'f') archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the gzip filter and writes the archive's end, so `used` is final only after
  // it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

inline std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating zero: 3 bytes give 4 characters plus 1, so 5, cut back
  // to 4 below.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// A minisign key pair; `public_key()` and `sign()` give the Base64 texts the updater reads.
class SigningKey {
 public:
  SigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(id_.data(), id_.size());
  }
  std::string public_key() const {
    // 2 tag bytes, 8 of key id and 32 of key make 42 bytes, which encode to 56 characters.
    const std::string blob = "Ed" + raw(id_) + raw(pk_);
    return base64("untrusted comment: minisign public key\n" + base64(blob) + "\n");
  }
  // `prehashed`: the "ED" form over the BLAKE2b-512 hash of the data.
  std::string sign(std::string_view data, bool prehashed = true) const {
    std::string message(data);
    if (prehashed) {
      message.assign(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                         0);
    }
    std::array<unsigned char, crypto_sign_BYTES> sig{}, global{};
    crypto_sign_detached(sig.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_.data());
    const std::string comment = "timestamp:1700000000\tfile:envelark.tar.gz";
    // The second signature covers the first one's 64 bytes and the comment without its "trusted
    // comment: " prefix, which ties the comment to this very signature.
    const std::string signed_comment = raw(sig) + comment;
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), sk_.data());
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             base64(std::string(prehashed ? "ED" : "Ed") + raw(id_) + raw(sig)) +
                             "\ntrusted comment: " + comment + "\n" + base64(raw(global)) + "\n";
    return base64(file);
  }

 private:
  template <std::size_t N>
  static std::string raw(const std::array<unsigned char, N>& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), N);
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  // Written into both the public key and each signature; verify_minisign compares the two before
  // it checks any signature.
  std::array<unsigned char, 8> id_{};
};

}  // namespace envelark::platform::testing
