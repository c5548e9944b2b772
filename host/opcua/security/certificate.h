// certificate.h - the OPC UA server's own certificate and key, and the
// client certificates it trusts, all kept in a folder of the state
// directory (normally <state>/opcua):
//
//   own/certificate.der    the server's self-signed X.509 certificate
//   own/private_key.pem    its RSA key (PKCS#8, mode 0600)
//   trusted/               client certificates, .der or .pem, one or more each
//   issuers/               certificates of the CAs that issued trusted ones
//                          (they vouch for a chain; trusted alone they are not)
//   crl/                   revocation lists of those CAs, DER or PEM
//   rejected/              client certificates the server refused, one
//                          <SHA-1 thumbprint>.der each: moved to trusted/ by
//                          an operator who accepts them
//
// At the first start the pair is made: RSA 2048 (the largest size every
// client's policy takes and quick to make on a small CPU), signed with
// SHA-256, valid five years from an hour ago (a clock a little behind still
// accepts it), the application URI as a URI subjectAltName and the host
// name as a DNS name. The pair is written into a fresh folder that is then
// renamed to own/, so a crash leaves either a whole pair or none.
//
// A pair that is there is never overwritten. One that is damaged (a file
// missing or unreadable, a key not of the certificate, a certificate for
// another application URI) is refused with a message that says what to do:
// replacing it silently would change the server's identity, and every
// client that trusted it would stop connecting without knowing why.
//
// Main thread, before the server starts; store_rejected on the server's
// thread while it runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plc_host::opcua::security {

using bytes = std::vector<unsigned char>;

struct certificate_request {
    std::string application_uri;  // "urn:HOST:plc-host"
    std::string host_name;        // the DNS name in the certificate
    unsigned rsa_bits = 2048;
    unsigned valid_days = 5 * 365;
};

// The key's bytes are wiped when the object ends.
struct own_certificate {
    bytes certificate_der;
    bytes private_key_der;  // PKCS#8
    bool made = false;      // made by this call, not found
    std::vector<std::string> warnings;  // an expired certificate, a key readable by others

    own_certificate() = default;
    own_certificate(own_certificate &&) = default;
    own_certificate &operator=(own_certificate &&) = default;
    own_certificate(const own_certificate &) = delete;
    own_certificate &operator=(const own_certificate &) = delete;
    ~own_certificate();
};

// The machine's host name, or "localhost" when it has none.
std::string this_host_name();
// "urn:HOST:plc-host".
std::string default_application_uri(const std::string &host_name);

// Loads the pair of `folder`/own, or makes it when own/ is missing (folder
// made with mode 0700 when needed). nullopt with *error when the pair is
// damaged or cannot be made.
std::optional<own_certificate> own_certificate_in(const std::string &folder, const certificate_request &request,
                                                  std::string *error);

// The certificates of `folder`/trusted (made, empty, when missing), each as
// DER. Files named .der, .pem, .crt or .cer are read; others are left alone.
// nullopt with *error naming the file when one of them holds no
// certificate.
std::optional<std::vector<bytes>> load_trusted(const std::string &folder, std::string *error);
// The same for `folder`/issuers.
std::optional<std::vector<bytes>> load_issuers(const std::string &folder, std::string *error);
// The revocation lists of `folder`/crl (made, empty, when missing), each as
// DER: files named .der, .crl or .pem, each one DER list or PEM ones
// ("X509 CRL"). nullopt with *error naming a file that holds none.
std::optional<std::vector<bytes>> load_crls(const std::string &folder, std::string *error);

// The most files rejected/ is let to hold: a client that offers a new
// certificate at every attempt fills no disk.
inline constexpr std::size_t max_rejected_files = 100;
// Stores a refused client certificate (DER) as `folder`/rejected/<SHA-1
// thumbprint, hex>.der, mode 0600, written whole under a temporary name and
// renamed. True when it is there (stored now or before); false with *error
// when it cannot be, or is no certificate, or rejected/ is full.
bool store_rejected(const std::string &folder, const bytes &der, std::string *error);

}  // namespace plc_host::opcua::security
