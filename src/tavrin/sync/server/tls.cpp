/*
 * Supplies the host's TLS identity by reading the stored PEM pair or generating a new one. Both
 * paths meet in load_or_create_host_tls, which derives the fingerprint from the certificate text
 * it is about to return, so the two always agree. OpenSSL objects are held by owning pointers, and
 * a failed step throws, so nothing leaks on an early exit.
 */
#include "tavrin/sync/server/tls.hpp"

#include "tavrin/config.hpp"
#include "tavrin/utils/hex.hpp"
#include "tavrin/utils/secure_file.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tavrin::sync::server {
namespace {

namespace fs = std::filesystem;

// One overload per OpenSSL type lets a single deleter serve every Owned pointer, with the matching
// free function picked at compile time.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("host certificate: ") + what); }

// Copies the bytes out, because the memory BIO keeps ownership of the buffer that data points to.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Gives null when the text holds no readable certificate, leaving the caller to report it. The BIO
// reads pem in place without copying it.
Owned<X509> read_cert(const std::string& pem) {
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) fail("out of memory");
    return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

HostTlsMaterial make_material() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) fail("key generation failed");
    Owned<X509> cert(X509_new());
    if (!cert) fail("out of memory");
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    unsigned char serial_bytes[16];
    if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) fail("no random serial");
    serial_bytes[0] &= 0x7f;  // positive
    Owned<BIGNUM> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
    if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) fail("serial");
    // Starting an hour in the past keeps a peer with a slightly slow clock from seeing the
    // certificate as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tavrin sync host"), -1,
                               -1, 0);
    // Issuer equal to subject makes it self-signed. Every field must be set before X509_sign,
    // since the signature covers them.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing failed");

    // The sha256 field stays empty here; load_or_create_host_tls fills it.
    HostTlsMaterial out;
    Owned<BIO> cert_bio(BIO_new(BIO_s_mem()));
    Owned<BIO> key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        fail("encoding failed");
    }
    out.cert_pem = bio_text(cert_bio.get());
    out.key_pem = bio_text(key_bio.get());
    return out;
}

}  // namespace

std::string certificate_sha256(const std::string& cert_pem) {
    // Hashing the parsed certificate rather than its text means PEM line breaks do not affect the
    // result.
    Owned<X509> cert = read_cert(cert_pem);
    if (!cert) fail("no certificate");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) fail("digest failed");
    return utils::to_hex(md, n);
}

HostTlsMaterial load_or_create_host_tls(const fs::path& dir_in) {
    const fs::path dir = dir_in.empty() ? config::data_dir() : dir_in;
    const fs::path cert_path = dir / HOST_CERT_FILE_NAME;
    const fs::path key_path = dir / HOST_KEY_FILE_NAME;
    auto cert = utils::read_file(cert_path);
    auto key = utils::read_file(key_path);
    HostTlsMaterial out;
    // One file alone is not reused: both are replaced, which changes the fingerprint terminals
    // have pinned.
    if (cert && key) {
        utils::tighten_private_file(key_path);
        out.cert_pem = std::move(*cert);
        out.key_pem = std::move(*key);
    } else {
        fs::create_directories(dir);
        out = make_material();
        // The key first: a certificate without its key would be replaced on the next start anyway.
        utils::write_private_file(key_path, out.key_pem);
        utils::write_private_file(cert_path, out.cert_pem);
    }
    // Also rejects a stored certificate file that does not parse, by throwing.
    out.sha256 = certificate_sha256(out.cert_pem);
    return out;
}

}  // namespace tavrin::sync::server
