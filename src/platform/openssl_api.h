#pragma once
// OpenSSL (libssl and libcrypto 3), loaded on first use.
//
// Like libcurl (platform/curl_api.h), OpenSSL costs milliseconds of
// start-up when linked, and most processes (an MCP server answering a local
// agent) never need it. The listener opens it when it starts, and the
// pairing commands when they run. Only the headers are needed at build
// time.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

// Every function the program uses, by its OpenSSL name.
#define BM_OPENSSL_FUNCTIONS(X) \
  X(ERR_clear_error)            \
  X(ERR_get_error)              \
  X(ERR_error_string_n)         \
  X(EVP_PKEY_Q_keygen)          \
  X(EVP_PKEY_free)              \
  X(EVP_sha256)                 \
  X(EVP_EncodeBlock)            \
  X(EVP_DecodeBlock)            \
  X(PEM_write_bio_PrivateKey)   \
  X(PEM_read_bio_PrivateKey)    \
  X(PEM_read_bio_X509)          \
  X(BIO_new)                    \
  X(BIO_s_mem)                  \
  X(BIO_new_mem_buf)            \
  X(BIO_ctrl)                   \
  X(BIO_read)                   \
  X(BIO_write)                  \
  X(BIO_free)                   \
  X(i2d_PUBKEY)                 \
  X(X509_new)                   \
  X(X509_free)                  \
  X(X509_set_version)           \
  X(X509_get_serialNumber)      \
  X(ASN1_INTEGER_set)           \
  X(X509_gmtime_adj)            \
  X(X509_getm_notBefore)        \
  X(X509_getm_notAfter)         \
  X(X509_set_pubkey)            \
  X(X509_get_subject_name)      \
  X(X509_NAME_add_entry_by_txt) \
  X(X509_set_issuer_name)       \
  X(X509_sign)                  \
  X(X509_get0_pubkey)           \
  X(HMAC)                       \
  X(SHA256)                     \
  X(RAND_bytes)                 \
  X(CRYPTO_memcmp)              \
  X(CRYPTO_free)                \
  X(TLS_server_method)          \
  X(SSL_CTX_new)                \
  X(SSL_CTX_free)               \
  X(SSL_CTX_ctrl)               \
  X(SSL_CTX_set_options)        \
  X(SSL_CTX_set_num_tickets)    \
  X(SSL_CTX_use_certificate)    \
  X(SSL_CTX_use_PrivateKey)     \
  X(SSL_new)                    \
  X(SSL_free)                   \
  X(SSL_set_fd)                 \
  X(SSL_set_bio)                \
  X(SSL_accept)                 \
  X(SSL_read)                   \
  X(SSL_write)                  \
  X(SSL_get_error)              \
  X(SSL_pending)                \
  X(SSL_shutdown)

struct OpenSslApi {
#define BM_OPENSSL_MEMBER(name) decltype(&::name) name;
  BM_OPENSSL_FUNCTIONS(BM_OPENSSL_MEMBER)
#undef BM_OPENSSL_MEMBER
};

// The loaded library, or nullptr when libssl.so.3 cannot be opened or lacks
// a function (TLS and keys are then unavailable; callers say so). Thread-safe.
const OpenSslApi* bm_openssl();
