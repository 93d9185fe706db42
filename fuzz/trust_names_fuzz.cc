// Fuzzes the trust index against OpenSSL's own decoding. The index only finds
// PEM blocks and a certificate's subject bytes; OpenSSL decodes the rest. So:
// - what the index decodes from a block the scanner finds is what OpenSSL's
//   PEM reader reads from the same text, and the other way round;
// - where the walk places a subject, OpenSSL's decoding of the whole
//   certificate has that subject (the same hash) and that length;
// - a trust file that OpenSSL's file loaders take whole gives the index the
//   same certificates for each subject: none missing, none invented (a
//   rejected CA's other copies left out).
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/trust/internal/roots_index.h"
#include "platform/trust/internal/roots_pem.h"
#include "platform/trust/internal/roots_subject.h"

namespace {

using namespace platform::trust;

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

X509Ptr DecodeX509(std::string_view der, const unsigned char** end) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  *end = p;
  return cert;
}

void CheckSubject(std::string_view der) {
  const auto layout = internal::LocateSubject(der);
  if (!layout) return;
  FUZZ_CHECK(Within(layout->subject, der));
  FUZZ_CHECK(layout->length <= der.size());
  const unsigned char* end = nullptr;
  X509Ptr cert = DecodeX509(der.substr(0, layout->length), &end);
  if (!cert) return;
  FUZZ_CHECK(end == reinterpret_cast<const unsigned char*>(der.data() + layout->length));
  const auto* p = reinterpret_cast<const unsigned char*>(layout->subject.data());
  X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(layout->subject.size())));
  FUZZ_CHECK(name != nullptr);
  FUZZ_CHECK(X509_NAME_hash_ex(name.get(), nullptr, nullptr, nullptr) ==
             X509_subject_name_hash(cert.get()));
}

// What OpenSSL's PEM reader takes from a block's text.
struct Read {
  std::string name;
  std::string header;
  std::string data;
};
std::optional<Read> PemRead(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return std::nullopt;
  Read read{name, header,
            std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(length))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return read;
}

void CheckBlocks(std::string_view input) {
  internal::PemScanner scanner([&](const internal::PemBlock& block) {
    FUZZ_CHECK(input.substr(static_cast<std::size_t>(block.offset), block.text.size()) ==
               block.text);
    const auto ours = internal::DecodeBlock(block);
    const auto theirs = PemRead(block.text);
    if (ours) {
      FUZZ_CHECK(theirs && theirs->name == block.label && theirs->header.empty());
    }
    if (theirs && theirs->name == block.label && theirs->header.empty()) {
      FUZZ_CHECK(ours && *ours == theirs->data);
    }
    if (ours) CheckSubject(*ours);
  });
  scanner.Feed(input);
  scanner.Finish();
}

// Whether OpenSSL's store loader would take every block of `input`.
bool ReadsWhole(std::string_view input) {
  BioPtr in(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
  STACK_OF(X509_INFO)* infos =
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, const_cast<char*>(""));
  ERR_clear_error();
  if (infos == nullptr) return false;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return true;
}

// Nothing invented: `cert` is one that OpenSSL's loader took.
bool Loaded(STACK_OF(X509_OBJECT) * objects, X509* cert) {
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* loaded = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (loaded != nullptr && X509_cmp(loaded, cert) == 0) return true;
  }
  return false;
}

// The input as a trust file, read by the index and by OpenSSL's loader.
void CheckIndex(std::string_view input) {
  static const std::string path = [] {
    char name[] = "/tmp/trust_names_fuzz.XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return std::string(name);
  }();
  {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    const bool written =
        write(fd, input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fd);
    if (!written) return;
  }
  // Compared only where OpenSSL's two ways of reading a trust file take every
  // block: the store's (the whole file or nothing, a CERTIFICATE block's
  // trust settings ignored) and the hash directory's, whose reader keeps
  // trust settings as the index does. Both read from memory, as the index
  // has OpenSSL read each block (OpenSSL's file reader ends a line at a NUL
  // byte, its memory reader does not).
  if (!ReadsWhole(input)) return;
  X509StorePtr loaded(X509_STORE_new());
  BioPtr in(BIO_new_mem_buf(input.data(), static_cast<int>(input.size())));
  for (int count = 0;; ++count) {
    X509Ptr cert(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, const_cast<char*>("")));
    if (!cert) {
      const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!at_end || count == 0) return;
      break;
    }
    X509_STORE_add_cert(loaded.get(), cert.get());
  }
  ERR_clear_error();
  const internal::TrustIndex index(SystemRoots{path, ""}, platform::env::Env::Default());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(loaded.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    const auto found = index.CertsFor(X509_get_subject_name(cert));
    bool present = false;
    for (const auto& f : found) {
      FUZZ_CHECK(Loaded(objects, f.get()));
      const bool rejected =
          X509_check_trust(f.get(), X509_TRUST_SSL_SERVER, 0) == X509_TRUST_REJECTED;
      present = present || X509_cmp(f.get(), cert) == 0 ||
                (rejected &&
                 X509_PUBKEY_eq(X509_get_X509_PUBKEY(f.get()), X509_get_X509_PUBKEY(cert)) == 1);
    }
    // None missing, unless a rejected copy of its CA stands for it.
    FUZZ_CHECK(present);
  }
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSubject(input);
  CheckBlocks(input);
  CheckIndex(input);
  ERR_clear_error();
  return 0;
}
