// certificate.h - the OPC UA server's own certificate and key, and the
// client certificates it trusts, all kept in a folder of the state
// directory (normally <state>/opcua):
//
//   own/certificate.der    the server's self-signed X.509 certificate
//   own/private_key.pem    its RSA key (PKCS#8, mode 0600)
//   trusted/               client certificates, .der or .pem, one or more each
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
// Main thread, before the server starts.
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

}  // namespace plc_host::opcua::security
