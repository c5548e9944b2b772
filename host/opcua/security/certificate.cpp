// certificate.cpp - see certificate.h.
#include "certificate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <system_error>


namespace plc_host::opcua::security {

namespace {

namespace fs = std::filesystem;

// Makes, stores and loads the server's own key pair, and reads the folders of certificates and
// revocation lists beside it. own_certificate_in drives the pair: when there is none, make_pair
// builds it in memory, write_pair puts it on the disk under a temporary name and renames it into
// place, and load_pair reads it back with the same checks an existing pair gets. The other loaders
// read a whole folder through ders_of and fail on the first file they cannot use. store_rejected
// files a refused client certificate under its thumbprint. Failures come back as false or nullopt
// with a text in *error.
constexpr std::size_t max_file_bytes = 1 << 20;
constexpr const char *cert_name = "certificate.der";
constexpr const char *key_name = "private_key.pem";

// The release function is a template argument, so the deleter has no state and the pointer types
// below stay as small as a raw pointer. A result such as BIO_free's is dropped.
template <auto F>
struct free_with {
    template <typename T>
    void operator()(T *p) const noexcept { F(p); }
};
using x509_ptr = std::unique_ptr<X509, free_with<X509_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, free_with<EVP_PKEY_free>>;
using bio_ptr = std::unique_ptr<BIO, free_with<BIO_free>>;
using names_ptr = std::unique_ptr<GENERAL_NAMES, free_with<GENERAL_NAMES_free>>;

// Reports the oldest error in this thread's OpenSSL queue and empties the rest, so that a later
// failure is not explained by a leftover of this one.
std::string openssl_error() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "no reason given";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// Call it before anything else that may set errno, such as close; the callers below build their
// message first for that reason.
std::string errno_text() { return std::strerror(errno); }

// Makes the missing parents with default permissions and the folder itself open to its owner
// alone. A folder that exists already is accepted and keeps its mode.
bool make_folder(const fs::path &path, std::string *error) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // A failure to make the parents needs no check of its own, because mkdir then fails as well
    // and gives the reason.
    if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
    *error = "cannot make " + path.string() + ": " + errno_text();
    return false;
}

// Written whole and flushed to the disk before the folder is renamed.
bool write_new_file(const fs::path &path, const bytes &data, mode_t mode, std::string *error) {
    // O_EXCL makes the call fail when the name exists, even as a symbolic link, so no existing
    // file is overwritten. The mode applies from the file's creation, so a key is at no moment
    // open to others.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        *error = "cannot write " + path.string() + ": " + errno_text();
        return false;
    }
    std::size_t done = 0;
    // write may take less than it was given, so the loop goes on from `done` until all bytes are
    // out.
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + path.string() + ": " + errno_text();
            close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Errors of the disk that write did not report can surface here, so the file does not count as
    // written until this succeeds.
    if (fsync(fd) != 0) {
        *error = "cannot write " + path.string() + ": " + errno_text();
        close(fd);
        return false;
    }
    close(fd);
    return true;
}

// Flushes the folder's entries: fsync on a file does not promise that its name, or a rename, is on
// the disk. This is best effort, and failures are ignored.
void sync_folder(const fs::path &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Reads a regular file whole, up to max_file_bytes. Directories and devices are refused.
std::optional<bytes> read_bytes(const fs::path &path, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot read " + path.string() + ": " + (fd < 0 ? errno_text() : "not a file");
        if (fd >= 0) close(fd);
        return std::nullopt;
    }
    bytes out;
    unsigned char chunk[8192];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path.string() + ": " + errno_text();
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Counted while reading rather than taken from fstat's size, so a file that grows
        // meanwhile is bounded too. Exactly 1,048,576 bytes still pass.
        if (out.size() + static_cast<std::size_t>(n) > max_file_bytes) {
            *error = path.string() + " is larger than a certificate file can be";
            close(fd);
            return std::nullopt;
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    close(fd);
    return out;
}

// Appends one name to the list. Ownership moves in steps: the string belongs to this function
// until GENERAL_NAME_set0_value, then to the name, and the name belongs to the list once pushed.
// Each failure branch frees just what is still held here.
bool add_name(GENERAL_NAMES *names, int type, const std::string &text) {
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    if (s == nullptr || ASN1_STRING_set(s, text.data(), static_cast<int>(text.size())) != 1) {
        // Also reached with a null s, which the free function accepts.
        ASN1_IA5STRING_free(s);
        return false;
    }
    GENERAL_NAME *n = GENERAL_NAME_new();
    if (n == nullptr) {
        ASN1_IA5STRING_free(s);
        return false;
    }
    GENERAL_NAME_set0_value(n, type, s);
    if (sk_GENERAL_NAME_push(names, n) == 0) {
        // Frees the string along with the name, so s must not be freed again here.
        GENERAL_NAME_free(n);
        return false;
    }
    return true;
}

bool add_extension(X509 *x, X509V3_CTX *ctx, int nid, const char *value) {
    X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (e == nullptr) return false;
    // X509_add_ext stores a copy, so the extension is freed here whether or not it was added; -1
    // appends it at the end.
    const bool ok = X509_add_ext(x, e, -1) == 1;
    X509_EXTENSION_free(e);
    return ok;
}

// The URIs of the certificate's subjectAltName.
std::vector<std::string> uris_of(X509 *x) {
    std::vector<std::string> out;
    // Null when the extension is absent or cannot be decoded. The list is then empty, and
    // load_pair refuses the certificate for lack of its URI.
    names_ptr names(static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(names.get(), i);
        if (n->type != GEN_URI) continue;
        const ASN1_IA5STRING *s = n->d.uniformResourceIdentifier;
        // Taken by length, since an ASN.1 string may hold a zero byte.
        out.emplace_back(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    return out;
}

// Makes an RSA key and a self-signed certificate for it, and returns the certificate as DER and
// the key as PEM. The order matters: the public key goes in before the key identifiers that are
// computed from it, and the signature comes last because it covers all the rest.
bool make_pair(const certificate_request &rq, bytes *cert_der, bytes *key_pem, std::string *error) {
    pkey_ptr key(EVP_RSA_gen(rq.rsa_bits));
    x509_ptr x(X509_new());
    if (!key || !x) {
        *error = "cannot make an RSA key: " + openssl_error();
        return false;
    }
    // A positive random serial of 16 bytes: no two certificates of this
    // issuer name share one.
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) {
        *error = "the random generator gave no serial number";
        return false;
    }
    // Clearing the top bit keeps the number positive, and setting the lowest bit keeps the first
    // byte from being zero, so the serial is 16 bytes long. A first byte of 0x80 becomes 0x00 and
    // then 0x01.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    std::unique_ptr<BIGNUM, free_with<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // X.509 limits a common name to 64 characters and OpenSSL refuses a longer one. The prefix
    // takes 9, which leaves 55 for the host name. The full name still goes into the subjectAltName
    // below.
    const std::string cn = ("plc-host@" + rq.host_name).substr(0, 64);
    X509_NAME *name = X509_get_subject_name(x.get());
    // Version 2 is how X.509 encodes v3, which extensions require. The start of validity lies an
    // hour back, so a client whose clock is a little behind does not find the certificate not yet
    // valid. `name` points into the certificate, and setting it as the issuer as well makes
    // subject and issuer equal.
    bool ok = bn && X509_set_version(x.get(), 2) == 1 &&
              BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) != nullptr &&
              X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
              X509_time_adj_ex(X509_getm_notAfter(x.get()), static_cast<int>(rq.valid_days), 0, nullptr) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()),
                                         -1, -1, 0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char *>("plc-module"), -1, -1, 0) == 1 &&
              X509_set_issuer_name(x.get(), name) == 1 && X509_set_pubkey(x.get(), key.get()) == 1;
    if (ok) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is given as both issuer and subject, which is what the two key
        // identifier extensions below look at.
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
        // The authority key identifier is taken from the issuer's subject key identifier. Here
        // that is this same certificate, so the subject's extension has to be added first.
        ok = add_extension(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(x.get(), &ctx, NID_key_usage,
                           "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign") &&
             add_extension(x.get(), &ctx, NID_ext_key_usage, "serverAuth,clientAuth") &&
             add_extension(x.get(), &ctx, NID_subject_key_identifier, "hash") &&
             add_extension(x.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    }
    if (ok) {
        // Built from the values, not from a text of them: a comma in a URI
        // stays part of the URI.
        names_ptr names(sk_GENERAL_NAME_new_null());
        // X509_add1_ext_i2d encodes the list into the certificate, and names_ptr still frees the
        // list itself. The URI entry is the one load_pair looks for later.
        ok = names && add_name(names.get(), GEN_URI, rq.application_uri) &&
             add_name(names.get(), GEN_DNS, rq.host_name) &&
             X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, 0) == 1;
    }
    if (!ok || X509_sign(x.get(), key.get(), EVP_sha256()) == 0) {
        *error = "cannot make the certificate: " + openssl_error();
        return false;
    }
    // With a null target i2d_X509 returns just the length, which sizes the buffer for the second
    // call. That call moves its pointer past the bytes written, hence the separate p.
    const int n = i2d_X509(x.get(), nullptr);
    cert_der->resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    unsigned char *p = cert_der->data();
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (n <= 0 || i2d_X509(x.get(), &p) != n || !mem ||
        PEM_write_bio_PKCS8PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        *error = "cannot encode the certificate: " + openssl_error();
        return false;
    }
    char *data = nullptr;
    // `data` points into the BIO's own buffer, so the key is copied out before the BIO goes. The
    // buffer is then wiped, because the key would otherwise stay in freed memory.
    const long len = BIO_get_mem_data(mem.get(), &data);
    key_pem->assign(data, data + len);
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    return true;
}

// Puts both files into a fresh folder and renames that folder to "own", so a reader finds the
// whole pair or none. The rename fails when another start has put its filled folder there first,
// and that start's pair stays.
bool write_pair(const fs::path &folder, const bytes &cert_der, const bytes &key_pem, std::string *error) {
    // mkdtemp writes the final name over the X's in place, hence the modifiable string. The folder
    // lies beside its destination so that the rename stays within one file system.
    std::string tmpl = (folder / "own.new-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        *error = "cannot make a folder in " + folder.string() + ": " + errno_text();
        return false;
    }
    const fs::path tmp(tmpl);
    std::error_code ec;
    if (!write_new_file(tmp / key_name, key_pem, 0600, error) ||
        !write_new_file(tmp / cert_name, cert_der, 0644, error)) {
        fs::remove_all(tmp, ec);
        return false;
    }
    // The two file names must be on the disk before the rename is, or a power cut could leave an
    // "own" folder without its files. The second sync, after the rename, makes the new name itself
    // last.
    sync_folder(tmp);
    if (rename(tmp.c_str(), (folder / "own").c_str()) != 0) {
        *error = "cannot rename " + tmp.string() + " to " + (folder / "own").string() + ": " + errno_text();
        fs::remove_all(tmp, ec);
        return false;
    }
    sync_folder(folder);
    return true;
}

// Reads the pair and checks that the two files parse, belong together and fit the application URI
// asked for. Any mismatch is an error and no new pair is made in its place, since clients may
// already trust the old certificate. Expiry and loose file permissions are reported as warnings
// and the pair is still returned.
std::optional<own_certificate> load_pair(const fs::path &own, const certificate_request &rq, std::string *error) {
    const std::string remedy = "; move the folder " + own.string() +
                               " away to have a new certificate made at the next start (clients must then trust "
                               "the new one), or put the intact pair back";
    auto damaged = [&](const std::string &what) {
        *error = "the OPC UA server's certificate is damaged: " + what + remedy;
        return std::nullopt;
    };
    std::string why;
    std::optional<bytes> cert = read_bytes(own / cert_name, &why);
    if (!cert) return damaged(why);
    std::optional<bytes> key_pem = read_bytes(own / key_name, &why);
    if (!key_pem) return damaged(why);
    const unsigned char *p = cert->data();
    x509_ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert->size())));
    // d2i_X509 moves p past what it parsed; if p is short of the end, the file has extra bytes
    // after the certificate and is refused.
    if (!x || p != cert->data() + cert->size()) return damaged((own / cert_name).string() + " is no DER certificate");
    bio_ptr mem(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
    pkey_ptr key(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr) : nullptr);
    // Wiped before the checks below, so no early return leaves the PEM text of the key in memory.
    OPENSSL_cleanse(key_pem->data(), key_pem->size());
    if (!key) return damaged((own / key_name).string() + " is no PEM private key");
    // The type is tested along with the size, as an elliptic curve key would have far fewer bits.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < 2048)
        return damaged((own / key_name).string() + " is no RSA key of 2048 bits or more");
    // Compares the certificate's public key with the private key, which catches two files that
    // come from different pairs.
    if (X509_check_private_key(x.get(), key.get()) != 1)
        return damaged("the key is not the certificate's");
    const std::vector<std::string> uris = uris_of(x.get());
    // OPC UA clients compare this URI with the one the server announces. If the URI is derived
    // from the host name, renaming the machine makes an existing pair fail here.
    if (std::find(uris.begin(), uris.end(), rq.application_uri) == uris.end())
        return damaged("the certificate is not for the application URI " + rq.application_uri);
    ERR_clear_error();

    own_certificate out;
    out.certificate_der = std::move(*cert);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, free_with<PKCS8_PRIV_KEY_INFO_free>> p8(EVP_PKEY2PKCS8(key.get()));
    unsigned char *der = nullptr;
    // Given a null pointer, i2d allocates the buffer itself. It holds the private key, so it is
    // released with OPENSSL_clear_free, which wipes it first.
    const int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
    if (n <= 0) return damaged("the key cannot be encoded: " + openssl_error());
    out.private_key_der.assign(der, der + n);
    OPENSSL_clear_free(der, static_cast<std::size_t>(n));
    // A negative result means that the end of validity has passed; 0 stands for a time that could
    // not be read and gives no warning.
    if (X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0)
        out.warnings.push_back("the OPC UA server's certificate in " + own.string() +
                               " has expired: clients will refuse it; move the folder away to have a new one made");
    struct stat st {};
    // 077 covers the permission bits of group and others: 0640 leaves 040 and warns, 0600 leaves
    // 0.
    if (stat((own / key_name).c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        out.warnings.push_back((own / key_name).string() + " may be read by other users: chmod 600 it");
    return out;
}

// The objects of one file, each as DER: the file is one DER object, or
// PEM ones (a certificate or a revocation list, by the functions given).
template <class T, T *(*from_der)(T **, const unsigned char **, long),
          T *(*from_pem)(BIO *, T **, pem_password_cb *, void *), int (*to_der)(const T *, unsigned char **),
          void (*release)(T *)>
bool ders_of(const bytes &data, std::vector<bytes> *out) {
    using ptr = std::unique_ptr<T, free_with<release>>;
    // Tries the data as a single DER object first. It counts when the parser stops exactly at the
    // end, and the bytes are then taken over as they are.
    const unsigned char *p = data.data();
    ptr x(from_der(nullptr, &p, static_cast<long>(data.size())));
    if (x && p == data.data() + data.size()) {
        out->push_back(data);
        return true;
    }
    // The failed DER attempt leaves errors in the queue that have nothing to do with the PEM
    // reading that follows.
    ERR_clear_error();
    bio_ptr mem(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    std::size_t found = 0;
    while (mem) {
        ptr c(from_pem(mem.get(), nullptr, nullptr, nullptr));
        // No further object is how the end of the file shows, so the loop ends here and leaves the
        // verdict to `found`. A BIO that could not be made skips the loop and ends as "nothing
        // found".
        if (!c) break;
        const int n = to_der(c.get(), nullptr);
        if (n <= 0) return false;
        bytes der(static_cast<std::size_t>(n));
        unsigned char *q = der.data();
        to_der(c.get(), &q);
        // Appends, so the loaders can gather the objects of several files in one list.
        out->push_back(std::move(der));
        ++found;
    }
    ERR_clear_error();
    return found > 0;
}

// Certificates of one trust file: one DER certificate, or PEM ones.
bool certificates_of(const bytes &data, std::vector<bytes> *out) {
    return ders_of<X509, d2i_X509, PEM_read_bio_X509, i2d_X509, X509_free>(data, out);
}

}  // namespace

own_certificate::~own_certificate() {
    // Freeing a vector does not clear its bytes, so the key is wiped first. OPENSSL_cleanse is
    // used because a plain memset before a free may be optimized away.
    if (!private_key_der.empty()) OPENSSL_cleanse(private_key_der.data(), private_key_der.size());
}

std::string this_host_name() {
    // Zeroed and passed with one byte less than its size, so the name is terminated even if
    // gethostname cuts it off.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

// For the host plc1 this gives urn:plc1:plc-host.
std::string default_application_uri(const std::string &host_name) { return "urn:" + host_name + ":plc-host"; }

// Returns the pair in <folder>/own, making it first when there is none. Success shows in the
// returned value, not in *error: after a lost race the text of the failed write may still be there
// although the other start's pair was loaded.
std::optional<own_certificate> own_certificate_in(const std::string &folder_text, const certificate_request &rq,
                                                  std::string *error) {
    const fs::path folder(folder_text);
    if (!make_folder(folder, error)) return std::nullopt;
    std::error_code ec;
    const fs::path own = folder / "own";
    // What a start that died while writing left behind; it may hold a key.
    // Only once the pair is in place: before, such a folder may be another
    // start's, writing its pair at this moment (two plc-hosts started in
    // one folder), and removing it would fail that start.
    auto remove_leftovers = [&] {
        for (const fs::directory_entry &e : fs::directory_iterator(folder, ec))
            if (e.path().filename().string().rfind("own.new-", 0) == 0) fs::remove_all(e.path(), ec);
    };
    // symlink_status does not follow links, so a link named "own" counts as present even when its
    // target is missing. The load then reports the trouble and no second pair is made.
    if (!fs::exists(fs::symlink_status(own, ec))) {
        bytes cert, key_pem;
        const bool made = make_pair(rq, &cert, &key_pem, error);
        const bool written = made && write_pair(folder, cert, key_pem, error);
        // Done whether or not the write succeeded; the key is read back from the file when needed.
        if (!key_pem.empty()) OPENSSL_cleanse(key_pem.data(), key_pem.size());
        if (!written) {
            // Another start may have made its pair first: that one counts.
            if (!fs::exists(fs::symlink_status(own, ec))) return std::nullopt;
        } else {
            remove_leftovers();
            std::optional<own_certificate> loaded = load_pair(own, rq, error);
            // Marks a pair made by this very call. A pair found on the disk, or made first by
            // another start, does not get the mark.
            if (loaded) loaded->made = true;
            return loaded;
        }
    }
    remove_leftovers();
    return load_pair(own, rq, error);
}

namespace {

// Revocation lists of one file: one DER list, or PEM ones.
bool crls_of(const bytes &data, std::vector<bytes> *out) {
    return ders_of<X509_CRL, d2i_X509_CRL, PEM_read_bio_X509_CRL, i2d_X509_CRL, X509_CRL_free>(data, out);
}

// Every file of `sub` with one of `extensions`, in order of name, through
// `parse`; `what` names what a file must hold.
std::optional<std::vector<bytes>> load_folder(const std::string &folder_text, const char *sub,
                                              std::initializer_list<const char *> extensions,
                                              bool (*parse)(const bytes &, std::vector<bytes> *), const char *what,
                                              std::string *error) {
    const fs::path folder = fs::path(folder_text) / sub;
    // Makes a missing folder, so a first start sees an empty folder and gets an empty list, which
    // differs from the nullopt of a failure.
    if (!make_folder(folder, error)) return std::nullopt;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const fs::directory_entry &e : fs::directory_iterator(folder, ec)) {
        // The comparison is case-sensitive: a file ending in .DER is passed over without a
        // message.
        const std::string ext = e.path().extension().string();
        for (const char *x : extensions)
            if (ext == x) files.push_back(e.path());
    }
    if (ec) {
        *error = "cannot list " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    // Directory order is unspecified; sorting gives the same list, and the same first error, from
    // one start to the next.
    std::sort(files.begin(), files.end());
    std::vector<bytes> out;
    for (const fs::path &f : files) {
        std::string why;
        std::optional<bytes> data = read_bytes(f, &why);
        if (!data) {
            *error = why;
            return std::nullopt;
        }
        // One unusable file fails the whole load. Skipping it would quietly leave out a
        // certificate or revocation list that the operator believes to be in force.
        if (!parse(*data, &out)) {
            *error = f.string() + " holds no " + what + "; remove it or put one there";
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<bytes>> load_issuers(const std::string &folder, std::string *error) {
    return load_folder(folder, "issuers", {".der", ".pem", ".crt", ".cer"}, certificates_of,
                       "certificate (DER, or PEM with BEGIN CERTIFICATE)", error);
}

std::optional<std::vector<bytes>> load_crls(const std::string &folder, std::string *error) {
    return load_folder(folder, "crl", {".der", ".crl", ".pem"}, crls_of,
                       "revocation list (DER, or PEM with BEGIN X509 CRL)", error);
}

// Keeps a refused client certificate in "rejected", where an operator can find it. The bytes must
// be exactly one DER certificate before anything is written.
bool store_rejected(const std::string &folder_text, const bytes &der, std::string *error) {
    const unsigned char *p = der.data();
    x509_ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x || p != der.data() + der.size()) {
        ERR_clear_error();
        *error = "a refused client certificate is no DER certificate";
        return false;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // OPC UA identifies a certificate by the SHA-1 of its DER form. Here it serves as a file name:
    // 20 bytes make 40 hexadecimal digits, and a byte 0xA7 adds "A7".
    if (X509_digest(x.get(), EVP_sha1(), digest, &length) != 1) {
        *error = "cannot take a certificate's thumbprint: " + openssl_error();
        return false;
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (unsigned int i = 0; i < length; ++i) {
        name += hex[digest[i] >> 4];
        name += hex[digest[i] & 15];
    }
    const fs::path folder = fs::path(folder_text) / "rejected";
    if (!make_folder(folder, error)) return false;
    const fs::path file = folder / (name + ".der");
    std::error_code ec;
    // Tested before the count, so a certificate stored earlier still succeeds when the folder is
    // full, and a client that keeps trying adds no files.
    if (fs::exists(file, ec)) return true;
    std::size_t held = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++held;
    // Clients decide what arrives here, so the number of files is capped to keep them from filling
    // the disk.
    if (held >= max_rejected_files) {
        *error = folder.string() + " holds " + std::to_string(held) + " files already: the certificate " + name +
                 " is not stored";
        return false;
    }
    const fs::path part = folder / ("." + name + ".part");
    // A part file left by an interrupted run would make the O_EXCL open in write_new_file fail.
    fs::remove(part, ec);
    if (!write_new_file(part, der, 0600, error)) return false;
    // The final name appears once the content is complete, so a half-written certificate is never
    // seen under it.
    if (std::rename(part.c_str(), file.c_str()) != 0) {
        *error = "cannot rename " + part.string() + ": " + errno_text();
        fs::remove(part, ec);
        return false;
    }
    return true;
}

// Follows the same steps as load_folder, on "trusted": a missing folder is made and gives an empty
// list, files are taken in order of name, and one that holds no certificate fails the load.
std::optional<std::vector<bytes>> load_trusted(const std::string &folder_text, std::string *error) {
    const fs::path folder = fs::path(folder_text) / "trusted";
    if (!make_folder(folder, error)) return std::nullopt;
    std::error_code ec;
    std::vector<fs::path> files;
    for (const fs::directory_entry &e : fs::directory_iterator(folder, ec)) {
        const std::string ext = e.path().extension().string();
        // Files with other endings are ignored, so notes may lie beside the certificates.
        if (ext == ".der" || ext == ".pem" || ext == ".crt" || ext == ".cer") files.push_back(e.path());
    }
    if (ec) {
        *error = "cannot list " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    std::sort(files.begin(), files.end());
    std::vector<bytes> out;
    for (const fs::path &f : files) {
        std::string why;
        std::optional<bytes> data = read_bytes(f, &why);
        if (!data) {
            *error = why;
            return std::nullopt;
        }
        if (!certificates_of(*data, &out)) {
            *error = f.string() + " holds no certificate (DER, or PEM with BEGIN CERTIFICATE); remove it or put one there";
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace plc_host::opcua::security
