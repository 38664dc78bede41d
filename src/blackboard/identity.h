#pragma once
// This machine's key: a long-lived ECDSA P-256 private key in
// "identity.key" (PEM, mode 0600) in the data directory, made on first use
// and replaced when missing or empty, or when it holds no key, once its
// bytes are kept aside (store/unreadable.h). A file whose bytes cannot be
// kept, or that cannot be read, is left as it is, and a key made for the
// run serves. The TLS certificate is
// self-signed and made afresh from the key at every load; paired machines
// pin the key, never the certificate.
//
// A key pin is the base64 text of the SHA-256 of the key's DER
// SubjectPublicKeyInfo (44 characters), the form libcurl and curl's
// --pinnedpubkey take after "sha256//".

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

using KeyDigest = std::array<unsigned char, 32>;

struct MachineIdentity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  KeyDigest digest{};  // SHA-256 of the SubjectPublicKeyInfo
  std::string pin;     // digest in base64
  MachineIdentity() = default;
  MachineIdentity(const MachineIdentity&) = delete;
  MachineIdentity& operator=(const MachineIdentity&) = delete;
  ~MachineIdentity();
};

// Loads the key of the current data directory, making and storing a new
// one (under the state lock) when there is none that can be read. nullptr
// when OpenSSL is unavailable or no key can be made; logged.
std::shared_ptr<const MachineIdentity> bm_load_or_create_identity();

// The digest of a public key; nullopt when it cannot be encoded.
std::optional<KeyDigest> bm_key_digest(EVP_PKEY* key);

std::string bm_base64(const unsigned char* data, size_t size);

// The pairing proof: HMAC-SHA256 keyed by a Pairing Token over a client's
// nonce and the digest of the key the server holds (or that the client saw
// in the handshake), as lower-case hex. Only the holder of the token can
// make it, and it is bound to one key, so a relay with a key of its own
// cannot pass on a proof it received. nullopt without OpenSSL.
std::optional<std::string> bm_pairing_proof(std::string_view token, std::string_view nonce,
                                            const KeyDigest& digest);

// Constant-time comparison of two texts.
bool bm_same_secret(std::string_view a, std::string_view b);

// The key digest of a certificate in PEM; nullopt when it does not parse.
std::optional<KeyDigest> bm_certificate_key_digest(std::string_view pem);
