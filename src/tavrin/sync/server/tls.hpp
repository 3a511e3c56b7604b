// The host's TLS identity: a self-signed certificate and private key made at the first host
// start and kept in the data directory (the key readable by its owner only). Terminals pin the
// certificate's SHA-256 at registration, so it must stay the same across restarts.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::sync::server {

inline constexpr const char* HOST_CERT_FILE_NAME = "sync_host_cert.pem";
inline constexpr const char* HOST_KEY_FILE_NAME = "sync_host_key.pem";

struct HostTlsMaterial {
    std::string cert_pem;
    std::string key_pem;
    std::string sha256;  // of the certificate's DER, 64 lower-case hex digits
};

// The material stored in `dir` (the data directory when empty), made and stored first when
// either file is missing. Throws std::runtime_error when OpenSSL fails or the files are unusable.
HostTlsMaterial load_or_create_host_tls(const std::filesystem::path& dir = {});

// SHA-256 of a PEM certificate's DER as 64 lower-case hex digits; std::runtime_error when the
// text holds no certificate.
std::string certificate_sha256(const std::string& cert_pem);

}  // namespace tavrin::sync::server
