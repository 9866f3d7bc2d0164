// kvm_transport_tls: the server's TLS context, from a PKCS#12 bundle or a PEM pair.
//
// Bundles exported by older tools protect their contents with RC2 or 3DES, which OpenSSL 3
// keeps in its legacy provider; we load it (and the default provider, which an explicit
// load would otherwise replace) so such bundles open too. No configuration file is read. The
// password is used, then wiped by the caller; it never appears in a message.
#if defined(__GNUC__) && !defined(__clang__)
// Asio orders its handler memory with std::atomic_thread_fence, which GCC flags under
// ThreadSanitizer; the fences are correct, only invisible to the sanitizer.
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "kvm_transport_net.h"

namespace ssl = boost::asio::ssl;

namespace {

// The newest OpenSSL error as text, and an empty error queue.
std::string TakeOpenSslError() {
  unsigned long last = 0;
  while (unsigned long e = ERR_get_error()) last = e;
  if (last == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

[[noreturn]] void Fail(const std::string& message) {
  throw Exception("TLS: " + message + " (" + TakeOpenSslError() + ")");
}

void LoadProvidersOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // First of all, OpenSSL starts without a configuration file: the one at its compiled-in
    // directory (or OPENSSL_CONF) could load engines, providers or other code, and would
    // change the server's TLS settings behind its back. Loading a provider below would
    // otherwise read it.
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1)
      Fail("cannot initialise OpenSSL");
    // Kept for the life of the process. The legacy provider may be missing: modern
    // bundles still open without it.
    static OSSL_PROVIDER* const defaults = OSSL_PROVIDER_load(nullptr, "default");
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    (void)defaults;
    (void)legacy;
    ERR_clear_error();
  });
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct P12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using TBio = std::unique_ptr<BIO, BioFree>;
using TX509 = std::unique_ptr<X509, X509Free>;
using TKey = std::unique_ptr<EVP_PKEY, KeyFree>;
using TChain = std::unique_ptr<STACK_OF(X509), ChainFree>;

// The files are read through descriptors that are close-on-exec, as every one of the process.
#ifdef _WIN32
constexpr const char* kReadMode = "rbN";
#else
constexpr const char* kReadMode = "rbe";
#endif

TBio OpenFile(const std::string& path, const char* what) {
  TBio bio(BIO_new_file(path.c_str(), kReadMode));
  if (!bio) Fail(std::string("cannot read the ") + what + " " + path);
  return bio;
}

// Hands the password to PEM_read_bio_PrivateKey for an encrypted key.
int PasswordCallback(char* buf, int size, int, void* user) {
  const std::string& password = *static_cast<const std::string*>(user);
  if (size <= 0 || password.size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, password.data(), password.size());
  return static_cast<int>(password.size());
}

void UseIdentity(SSL_CTX* ctx, X509* cert, EVP_PKEY* key, STACK_OF(X509) * chain,
                 const std::string& path) {
  if (SSL_CTX_use_certificate(ctx, cert) != 1) Fail("unusable certificate in " + path);
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) Fail("unusable private key for " + path);
  for (int i = 0; chain && i < sk_X509_num(chain); ++i)
    if (SSL_CTX_add1_chain_cert(ctx, sk_X509_value(chain, i)) != 1)
      Fail("unusable chain certificate in " + path);
  if (SSL_CTX_check_private_key(ctx) != 1)
    Fail("the private key does not match the certificate in " + path);
}

// A certificate file with its key inside: a PKCS#12 bundle, or else PEM blocks.
void LoadBundle(SSL_CTX* ctx, const std::string& path, const std::string& password) {
  TBio bio = OpenFile(path, "certificate file");
  std::unique_ptr<PKCS12, P12Free> p12(d2i_PKCS12_bio(bio.get(), nullptr));
  if (p12) {
    const char* pass = password.c_str();
    // An empty password may have been applied as "" or as none at all.
    const bool macOk = !PKCS12_mac_present(p12.get()) ? true
                       : password.empty()
                           ? PKCS12_verify_mac(p12.get(), nullptr, 0) == 1 ||
                                 PKCS12_verify_mac(p12.get(), "", 0) == 1
                           : PKCS12_verify_mac(p12.get(), pass, -1) == 1;
    if (!macOk)
      Fail("cannot open the PKCS#12 bundle " + path +
           ": wrong password (VIMBRIX_TLS_PASSWORD) or damaged file");
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (PKCS12_parse(p12.get(), pass, &key, &cert, &chain) != 1)
      Fail("cannot decrypt the PKCS#12 bundle " + path + ": unsupported encryption");
    TKey k(key);
    TX509 c(cert);
    TChain ch(chain);
    if (!k || !c) Fail("the PKCS#12 bundle " + path + " lacks its certificate or private key");
    return UseIdentity(ctx, c.get(), k.get(), ch.get(), path);
  }

  // PEM: the certificate, its chain, and the private key in the same file.
  ERR_clear_error();
  bio = OpenFile(path, "certificate file");
  TX509 cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) Fail(path + " is neither a PKCS#12 bundle nor a PEM certificate");
  bio = OpenFile(path, "certificate file");
  TKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback,
                                   const_cast<std::string*>(&password)));
  if (!key)
    Fail("no usable private key in " + path +
         " (give a separate key file, or check the password)");
  bio = OpenFile(path, "certificate file");
  TChain chain(sk_X509_new_null());
  PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);  // skip the leaf
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    sk_X509_push(chain.get(), extra);
  ERR_clear_error();  // the loop ends on "no start line"
  UseIdentity(ctx, cert.get(), key.get(), chain.get(), path);
}

// A PEM certificate (with its chain) and a separate PEM private key.
void LoadPemPair(SSL_CTX* ctx, const std::string& certPath, const std::string& keyPath,
                 const std::string& password) {
  TBio bio = OpenFile(certPath, "certificate file");
  TX509 cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1)
    Fail("cannot read the PEM certificate " + certPath);
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      Fail("unusable chain certificate in " + certPath);
    }
  }
  ERR_clear_error();  // the loop ends on "no start line"
  bio = OpenFile(keyPath, "key file");
  TKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PasswordCallback,
                                   const_cast<std::string*>(&password)));
  if (!key) Fail("cannot read the PEM private key " + keyPath + " (or wrong password)");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) Fail("unusable private key " + keyPath);
  if (SSL_CTX_check_private_key(ctx) != 1)
    Fail("the private key " + keyPath + " does not match the certificate " + certPath);
}

}  // namespace

std::unique_ptr<ssl::context> KvmMakeTlsContext(const std::string& certFile,
                                                const std::string& keyFile,
                                                const std::string& password) {
  LoadProvidersOnce();
  ERR_clear_error();
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) Fail("cannot require TLS 1.2");
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression |
                   ssl::context::single_dh_use);
  if (keyFile.empty())
    LoadBundle(native, certFile, password);
  else
    LoadPemPair(native, certFile, keyFile, password);
  return ctx;
}
