// The server's own certificate and key in the state folder, the trusted
// client certificates, their issuers and revocation lists, and the refused
// certificates kept for an operator.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include "certificate.h"

namespace {

namespace fs = std::filesystem;
using namespace plc_host::opcua::security;

const certificate_request request{"urn:testhost:plc-host", "testhost"};

std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path &p, const std::string &text) { std::ofstream(p, std::ios::binary) << text; }

class Certificate : public testing::Test {
protected:
    void SetUp() override {
        const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::path(testing::TempDir()) /
                  ("plc_opcua_cert_" + std::to_string(getpid()) + "_" + t->name()) / "opcua";
        fs::remove_all(folder_.parent_path());
    }
    void TearDown() override { fs::remove_all(folder_.parent_path()); }

    // A pair made once per folder; the RSA key takes a moment.
    own_certificate first() {
        std::string error;
        std::optional<own_certificate> c = own_certificate_in(folder_.string(), request, &error);
        EXPECT_TRUE(c) << error;
        return c ? std::move(*c) : own_certificate{};
    }

    fs::path folder_;
};

TEST_F(Certificate, FirstStartMakesASelfSignedPairAsOpcUaClientsExpect) {
    own_certificate c = first();
    EXPECT_TRUE(c.made);
    EXPECT_TRUE(c.warnings.empty());
    const fs::path cert = folder_ / "own" / "certificate.der", key_file = folder_ / "own" / "private_key.pem";
    struct stat st {};
    ASSERT_EQ(stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(slurp(cert), std::string(c.certificate_der.begin(), c.certificate_der.end()));

    const unsigned char *p = c.certificate_der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(c.certificate_der.size()));
    ASSERT_NE(x, nullptr);
    EVP_PKEY *pub = X509_get0_pubkey(x);
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_GE(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_verify(x, pub), 1) << "self-signed";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);

    GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    std::vector<std::string> uris, dns;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
        const ASN1_IA5STRING *s = n->type == GEN_URI ? n->d.uniformResourceIdentifier : n->d.dNSName;
        std::string text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                         static_cast<std::size_t>(ASN1_STRING_length(s)));
        (n->type == GEN_URI ? uris : dns).push_back(text);
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(uris, std::vector<std::string>{"urn:testhost:plc-host"});
    EXPECT_EQ(dns, std::vector<std::string>{"testhost"});

    // Valid now, and for years.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(x)), 0);
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_GE(days, 4 * 365);

    // The key handed over and the one in the file are the certificate's.
    const unsigned char *k = c.private_key_der.data();
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(c.private_key_der.size()));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_check_private_key(x, key), 1);
    EVP_PKEY_free(key);
    FILE *f = std::fopen(key_file.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *from_file = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(from_file, nullptr);
    EXPECT_EQ(X509_check_private_key(x, from_file), 1);
    EVP_PKEY_free(from_file);
    X509_free(x);
}

TEST_F(Certificate, AValidPairIsLoadedNeverReplaced) {
    own_certificate a = first();
    std::string error;
    std::optional<own_certificate> b = own_certificate_in(folder_.string(), request, &error);
    ASSERT_TRUE(b) << error;
    EXPECT_FALSE(b->made);
    EXPECT_EQ(b->certificate_der, a.certificate_der);
    EXPECT_EQ(b->private_key_der, a.private_key_der);
}

TEST_F(Certificate, LeftoversOfADeadStartAreRemoved) {
    fs::create_directories(folder_ / "own.new-abc123");
    put(folder_ / "own.new-abc123" / "private_key.pem", "half a key");
    own_certificate c = first();
    EXPECT_TRUE(c.made);
    EXPECT_FALSE(fs::exists(folder_ / "own.new-abc123"));
}

// Several plc-hosts started at once in one folder (a test suite, a service
// restarted beside a console): each gets the one pair that was made first;
// none fails because another cleared the folder it was writing in.
TEST_F(Certificate, StartsAtOnceInOneFolderAllGetTheSamePair) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(folder_);
        constexpr int starts = 6;
        std::vector<std::optional<own_certificate>> got(starts);
        std::vector<std::string> errors(starts);
        std::vector<std::thread> threads;
        // Staggered by about a key's making, so that one start looks at the
        // folder while another is writing its pair there.
        for (int i = 0; i < starts; ++i)
            threads.emplace_back([&, i] {
                std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 * (round + 1)));
                got[i] = own_certificate_in(folder_.string(), request, &errors[i]);
            });
        for (std::thread &t : threads) t.join();
        for (int i = 0; i < starts; ++i) {
            ASSERT_TRUE(got[i]) << "start " << i << ": " << errors[i];
            EXPECT_EQ(got[i]->certificate_der, got[0]->certificate_der) << "start " << i;
        }
        for (const fs::directory_entry &e : fs::directory_iterator(folder_))
            EXPECT_NE(e.path().filename().string().rfind("own.new-", 0), 0u) << "left behind: " << e.path();
    }
}

TEST_F(Certificate, ADamagedPairIsRefusedAndLeftAsItIs) {
    // Another pair, for a key that is not the certificate's.
    const fs::path other = folder_.parent_path() / "other";
    std::string error;
    ASSERT_TRUE(own_certificate_in(other.string(), request, &error)) << error;
    const std::string other_key = slurp(other / "own" / "private_key.pem");
    own_certificate good = first();
    const fs::path own = folder_ / "own";
    const std::string cert = slurp(own / "certificate.der"), key = slurp(own / "private_key.pem");

    struct row {
        const char *name;
        std::function<void()> damage;
        const char *why;
        certificate_request rq = request;
    } rows[] = {
        {"no certificate", [&] { fs::remove(own / "certificate.der"); }, "certificate.der"},
        {"no key", [&] { fs::remove(own / "private_key.pem"); }, "private_key.pem"},
        {"cut certificate", [&] { put(own / "certificate.der", cert.substr(0, cert.size() / 2)); }, "no DER certificate"},
        {"certificate and more", [&] { put(own / "certificate.der", cert + "x"); }, "no DER certificate"},
        {"garbage key", [&] { put(own / "private_key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n"); }, "no PEM private key"},
        {"another key", [&] { put(own / "private_key.pem", other_key); }, "the key is not the certificate's"},
        {"another application", [] {}, "not for the application URI urn:otherhost:plc-host",
         certificate_request{"urn:otherhost:plc-host", "otherhost"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        put(own / "certificate.der", cert);
        put(own / "private_key.pem", key);
        r.damage();
        const bool had_cert = fs::exists(own / "certificate.der");
        const std::string cert_before = had_cert ? slurp(own / "certificate.der") : "";
        std::string why;
        EXPECT_FALSE(own_certificate_in(folder_.string(), r.rq, &why));
        EXPECT_NE(why.find("certificate is damaged"), std::string::npos) << why;
        EXPECT_NE(why.find(r.why), std::string::npos) << why;
        EXPECT_NE(why.find("move the folder " + own.string()), std::string::npos) << why;
        EXPECT_EQ(fs::exists(own / "certificate.der"), had_cert);
        if (had_cert) {
            EXPECT_EQ(slurp(own / "certificate.der"), cert_before);
        }
    }
    fs::remove_all(other);
}

TEST_F(Certificate, TrustedFolderTakesDerAndPemFilesAndRefusesABadOne) {
    std::string error;
    std::optional<std::vector<bytes>> none = load_trusted(folder_.string(), &error);
    ASSERT_TRUE(none) << error;
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(fs::is_directory(folder_ / "trusted"));

    // Two clients' certificates: one as DER, both again in one PEM file.
    const fs::path a = folder_.parent_path() / "a", b = folder_.parent_path() / "b";
    std::optional<own_certificate> ca = own_certificate_in(a.string(), request, &error);
    std::optional<own_certificate> cb = own_certificate_in(b.string(), request, &error);
    ASSERT_TRUE(ca && cb) << error;
    auto pem_of = [](const bytes &der) {
        const unsigned char *p = der.data();
        X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        BIO *mem = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(mem, x);
        char *data = nullptr;
        const long n = BIO_get_mem_data(mem, &data);
        std::string text(data, static_cast<std::size_t>(n));
        BIO_free(mem);
        X509_free(x);
        return text;
    };
    put(folder_ / "trusted" / "a.der", std::string(ca->certificate_der.begin(), ca->certificate_der.end()));
    put(folder_ / "trusted" / "both.pem", pem_of(ca->certificate_der) + pem_of(cb->certificate_der));
    put(folder_ / "trusted" / "README", "not a certificate, and not read");
    std::optional<std::vector<bytes>> got = load_trusted(folder_.string(), &error);
    ASSERT_TRUE(got) << error;
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], ca->certificate_der);
    EXPECT_EQ((*got)[1], ca->certificate_der);
    EXPECT_EQ((*got)[2], cb->certificate_der);

    put(folder_ / "trusted" / "broken.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    EXPECT_FALSE(load_trusted(folder_.string(), &error));
    EXPECT_NE(error.find("broken.crt holds no certificate"), std::string::npos) << error;
    fs::remove_all(a);
    fs::remove_all(b);
}

// A revocation list issued by the holder of `c`, as DER.
std::string crl_by(const own_certificate &c) {
    const unsigned char *p = c.certificate_der.data();
    X509 *issuer = d2i_X509(nullptr, &p, static_cast<long>(c.certificate_der.size()));
    p = c.private_key_der.data();
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(c.private_key_der.size()));
    X509_CRL *crl = X509_CRL_new();
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer));
    ASN1_TIME *now = ASN1_TIME_set(nullptr, time(nullptr));
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_sign(crl, key, EVP_sha256());
    unsigned char *der = nullptr;
    const int n = i2d_X509_CRL(crl, &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<std::size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    ASN1_TIME_free(now);
    X509_CRL_free(crl);
    EVP_PKEY_free(key);
    X509_free(issuer);
    return out;
}

std::string pem_of_crl(const std::string &der) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    X509_CRL *crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
    BIO *mem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(mem, crl);
    char *data = nullptr;
    const long n = BIO_get_mem_data(mem, &data);
    std::string text(data, static_cast<std::size_t>(n));
    BIO_free(mem);
    X509_CRL_free(crl);
    return text;
}

TEST_F(Certificate, IssuersAndRevocationListsComeFromTheirFolders) {
    std::string error;
    std::optional<std::vector<bytes>> issuers = load_issuers(folder_.string(), &error);
    std::optional<std::vector<bytes>> crls = load_crls(folder_.string(), &error);
    ASSERT_TRUE(issuers && crls) << error;
    EXPECT_TRUE(issuers->empty());
    EXPECT_TRUE(crls->empty());
    EXPECT_TRUE(fs::is_directory(folder_ / "issuers"));
    EXPECT_TRUE(fs::is_directory(folder_ / "crl"));

    const fs::path ca_folder = folder_.parent_path() / "ca";
    std::optional<own_certificate> ca = own_certificate_in(ca_folder.string(), request, &error);
    ASSERT_TRUE(ca) << error;
    put(folder_ / "issuers" / "ca.der", std::string(ca->certificate_der.begin(), ca->certificate_der.end()));
    const std::string crl = crl_by(*ca);
    ASSERT_FALSE(crl.empty());
    put(folder_ / "crl" / "a.crl", crl);
    put(folder_ / "crl" / "b.pem", pem_of_crl(crl));
    put(folder_ / "crl" / "notes.txt", "not read");
    issuers = load_issuers(folder_.string(), &error);
    crls = load_crls(folder_.string(), &error);
    ASSERT_TRUE(issuers && crls) << error;
    ASSERT_EQ(issuers->size(), 1u);
    EXPECT_EQ((*issuers)[0], ca->certificate_der);
    ASSERT_EQ(crls->size(), 2u);
    EXPECT_EQ((*crls)[0], bytes(crl.begin(), crl.end()));
    EXPECT_EQ((*crls)[1], bytes(crl.begin(), crl.end()));

    // A certificate is no revocation list.
    put(folder_ / "crl" / "c.der", std::string(ca->certificate_der.begin(), ca->certificate_der.end()));
    EXPECT_FALSE(load_crls(folder_.string(), &error));
    EXPECT_NE(error.find("c.der holds no revocation list"), std::string::npos) << error;
    put(folder_ / "issuers" / "x.pem", "junk");
    EXPECT_FALSE(load_issuers(folder_.string(), &error));
    EXPECT_NE(error.find("x.pem holds no certificate"), std::string::npos) << error;
    fs::remove_all(ca_folder);
}

TEST_F(Certificate, ARefusedCertificateIsStoredOnceUnderItsThumbprintInABoundedFolder) {
    own_certificate c = first();
    std::string error;
    ASSERT_TRUE(store_rejected(folder_.string(), c.certificate_der, &error)) << error;
    ASSERT_TRUE(store_rejected(folder_.string(), c.certificate_der, &error)) << error;
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(folder_ / "rejected")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << "stored once";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const unsigned char *p = c.certificate_der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(c.certificate_der.size()));
    X509_digest(x, EVP_sha1(), digest, &length);
    X509_free(x);
    std::string thumbprint;
    for (unsigned int i = 0; i < length; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", digest[i]);
        thumbprint += two;
    }
    EXPECT_EQ(files[0].filename(), thumbprint + ".der");
    EXPECT_EQ(slurp(files[0]), std::string(c.certificate_der.begin(), c.certificate_der.end()));
    EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    EXPECT_FALSE(store_rejected(folder_.string(), bytes{1, 2, 3}, &error));
    EXPECT_NE(error.find("no DER certificate"), std::string::npos) << error;

    // A folder that holds its most files takes no more.
    for (std::size_t i = 1; i < max_rejected_files; ++i) put(folder_ / "rejected" / (std::to_string(i) + ".der"), "x");
    const fs::path other = folder_.parent_path() / "other";
    std::optional<own_certificate> d = own_certificate_in(other.string(), request, &error);
    ASSERT_TRUE(d) << error;
    EXPECT_FALSE(store_rejected(folder_.string(), d->certificate_der, &error));
    EXPECT_NE(error.find("is not stored"), std::string::npos) << error;
    std::size_t held = 0;
    for (const auto &e : fs::directory_iterator(folder_ / "rejected")) held += e.is_regular_file();
    EXPECT_EQ(held, max_rejected_files);
    fs::remove_all(other);
}

}  // namespace
