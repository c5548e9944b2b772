// The server's own certificate and key in the state folder, and the trusted
// client certificates.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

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

}  // namespace
