#include "blackboard/identity.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "platform/file_io.h"
#include "platform/openssl_api.h"
#include "store/data_dir.h"
#include "store/documents.h"
#include "store/state_lock.h"
#include "store/unreadable.h"

namespace {

constexpr const char* kKeyFile = "identity.key";
constexpr size_t kMaxKeyFileBytes = 64 * 1024;
constexpr long kCertificateSeconds = 100L * 365 * 24 * 3600;

EVP_PKEY* parse_key(const OpenSslApi& ssl, const std::string& pem) {
  BIO* bio = ssl.BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = ssl.PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  ssl.BIO_free(bio);
  return key;
}

std::optional<std::string> key_pem(const OpenSslApi& ssl, EVP_PKEY* key) {
  BIO* bio = ssl.BIO_new(ssl.BIO_s_mem());
  if (bio == nullptr) return std::nullopt;
  std::optional<std::string> pem;
  if (ssl.PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long size = ssl.BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    if (size > 0 && data != nullptr) pem.emplace(data, static_cast<size_t>(size));
  }
  ssl.BIO_free(bio);
  return pem;
}

X509* self_signed(const OpenSslApi& ssl, EVP_PKEY* key) {
  X509* cert = ssl.X509_new();
  if (cert == nullptr) return nullptr;
  unsigned char serial[8];
  ssl.RAND_bytes(serial, sizeof serial);
  long serial_number = 1;
  for (unsigned char b : serial) serial_number = (serial_number << 7) ^ b;
  X509_NAME* name = ssl.X509_get_subject_name(cert);
  bool ok = ssl.X509_set_version(cert, 2) == 1 &&
            ssl.ASN1_INTEGER_set(ssl.X509_get_serialNumber(cert),
                                 serial_number < 0 ? -serial_number : serial_number) == 1 &&
            ssl.X509_gmtime_adj(ssl.X509_getm_notBefore(cert), -3600) != nullptr &&
            ssl.X509_gmtime_adj(ssl.X509_getm_notAfter(cert), kCertificateSeconds) != nullptr &&
            ssl.X509_set_pubkey(cert, key) == 1 &&
            ssl.X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("brindlemar"), -1,
                                           -1, 0) == 1 &&
            ssl.X509_set_issuer_name(cert, name) == 1 &&
            ssl.X509_sign(cert, key, ssl.EVP_sha256()) > 0;
  if (!ok) {
    ssl.X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

MachineIdentity::~MachineIdentity() {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return;
  if (certificate != nullptr) ssl->X509_free(certificate);
  if (key != nullptr) ssl->EVP_PKEY_free(key);
}

std::optional<KeyDigest> bm_key_digest(EVP_PKEY* key) {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr || key == nullptr) return std::nullopt;
  unsigned char* der = nullptr;
  int size = ssl->i2d_PUBKEY(key, &der);
  if (size <= 0 || der == nullptr) return std::nullopt;
  KeyDigest digest;
  ssl->SHA256(der, static_cast<size_t>(size), digest.data());
  ssl->CRYPTO_free(der, __FILE__, __LINE__);
  return digest;
}

std::string bm_base64(const unsigned char* data, size_t size) {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return "";
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = ssl->EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                               static_cast<int>(size));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> bm_pairing_proof(std::string_view token, std::string_view nonce,
                                            const KeyDigest& digest) {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return std::nullopt;
  std::string message = "brindlemar pairing proof 1\n";
  message.append(nonce);
  message += '\n';
  message.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  unsigned char mac[32];
  unsigned int length = 0;
  if (ssl->HMAC(ssl->EVP_sha256(), token.data(), static_cast<int>(token.size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
                &length) == nullptr ||
      length != sizeof mac) {
    ssl->ERR_clear_error();
    return std::nullopt;
  }
  return bm_hex(mac, sizeof mac);
}

bool bm_same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<KeyDigest> bm_certificate_key_digest(std::string_view pem) {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return std::nullopt;
  BIO* bio = ssl->BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  X509* cert = ssl->PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ssl->BIO_free(bio);
  if (cert == nullptr) {
    ssl->ERR_clear_error();
    return std::nullopt;
  }
  std::optional<KeyDigest> digest = bm_key_digest(ssl->X509_get0_pubkey(cert));
  ssl->X509_free(cert);
  return digest;
}

std::shared_ptr<const MachineIdentity> bm_load_or_create_identity() {
  const OpenSslApi* ssl = bm_openssl();
  if (ssl == nullptr) return nullptr;
  auto identity = std::make_shared<MachineIdentity>();
  {
    StateLock lock;
    std::string path = bm_data_path(kKeyFile);
    Result<DocumentBytes> read = bm_read_document_bytes(kKeyFile, 0);
    // Whether a new key may take the file's place: not while bytes that
    // could not be kept aside are in it.
    bool replace = true;
    if (read && !read->absent && !bm_blank_document(read->text())) {
      const DocumentBytes& stored = *read;
      if (stored.size <= kMaxKeyFileBytes) {
        identity->key = parse_key(*ssl, std::string(stored.text()));
        if (identity->key == nullptr) ssl->ERR_clear_error();
      }
      if (identity->key == nullptr) {
        UnreadableRead unreadable = bm_note_unreadable(
            kKeyFile, stored.text(), ParseFailure{1, 1, "no private key in PEM form"});
        replace = unreadable.kept.ok();
        if (replace) {
          bm_log(LogLevel::warn, "a new {} replaces it (paired machines must pair again)",
                 kKeyFile);
        }
      }
    } else if (!read) {
      replace = false;
      bm_log(LogLevel::error, "{} cannot be read ({}); it is left as it is", kKeyFile,
             read.message());
    }
    if (identity->key == nullptr) {
      identity->key = ssl->EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      std::optional<std::string> fresh =
          identity->key ? key_pem(*ssl, identity->key) : std::nullopt;
      if (!fresh) {
        ssl->ERR_clear_error();
        bm_log(LogLevel::error, "no machine key could be made; TLS is unavailable");
        return nullptr;
      }
      if (!replace) {
        bm_log(LogLevel::error, "a key of this run only is used; paired machines must pair again");
      } else if (!bm_write_file_atomically(path, *fresh, 0600).ok()) {
        bm_log(LogLevel::warn, "{} cannot be written; the key lasts only while this runs",
               kKeyFile);
      }
    }
  }
  identity->certificate = self_signed(*ssl, identity->key);
  std::optional<KeyDigest> digest = bm_key_digest(identity->key);
  if (identity->certificate == nullptr || !digest) {
    ssl->ERR_clear_error();
    bm_log(LogLevel::error, "the machine key cannot be used; TLS is unavailable");
    return nullptr;
  }
  identity->digest = *digest;
  identity->pin = bm_base64(digest->data(), digest->size());
  return identity;
}
