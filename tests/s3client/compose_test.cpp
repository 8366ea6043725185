// Request composition and signing: header lines, canonical forms, the
// Authorization line, URIs, and every length limit at its boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "request_api.h"
#include "request_compose.h"
#include "signature.h"
#include "util.h"
#include "vectors.h"

namespace {

const char *const kKeyId = "AKIAIOSFODNN7EXAMPLE";
const char *const kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const int64_t kFixedTime = 1300000000;  // Sun, 13 Mar 2011 07:06:40 GMT

// Stores any int in an enumeration field, as a C caller may.
template <typename E> void set_enum(E *field, int value)
{
    memcpy(field, &value, sizeof(value));
}

int64_t fixed_clock()
{
    return kFixedTime;
}

// Pins the x-amz-date clock for one test.
class ComposeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        savedClock_ = compose_clockG;
        compose_clockG = fixed_clock;
        memcpy(savedHost_, defaultHostNameG, sizeof(savedHost_));
        params_ = RequestParams();
        params_.httpRequestType = HttpRequestTypePUT;
        params_.bucketContext.bucketName = "www.example-site.org";
        params_.bucketContext.protocol = S3ProtocolHTTPS;
        params_.bucketContext.uriStyle = S3UriStylePath;
        params_.bucketContext.accessKeyId = kKeyId;
        params_.bucketContext.secretAccessKey = kSecret;
        props_ = S3PutProperties();
        props_.expires = -1;
    }
    void TearDown() override
    {
        compose_clockG = savedClock_;
        memcpy(defaultHostNameG, savedHost_, sizeof(savedHost_));
    }

    std::vector<std::string> amzHeaders() const
    {
        std::vector<std::string> out;
        for (int i = 0; i < values_.amzHeadersCount; ++i) {
            out.push_back(values_.amzHeaders[i]);
        }
        return out;
    }

    std::string stringToSign() const
    {
        char buffer[STRING_TO_SIGN_SIZE];
        const int len = compose_string_to_sign(&params_, &values_, buffer,
                                               (int) sizeof(buffer));
        return std::string(buffer, (size_t) len);
    }

    int64_t (*savedClock_)(void) = nullptr;
    char savedHost_[S3_MAX_HOSTNAME_SIZE];
    RequestParams params_;
    S3PutProperties props_;
    S3GetConditions conditions_ = {-1, -1, nullptr, nullptr};
    RequestComputedValues values_;
};

std::string base64_hmac(const std::string &key, const std::string &text)
{
    unsigned char digest[SHA1_DIGEST_SIZE];
    hmac_sha1(digest, (const unsigned char *) key.data(), key.size(),
              (const unsigned char *) text.data(), text.size());
    char out[32];
    const int len = base64_encode(digest, SHA1_DIGEST_SIZE, out);
    return std::string(out, (size_t) len);
}

// ------------------------------------------------------ published vectors

TEST(SignatureVectors, EveryPublishedStringSignsToItsSignature)
{
    const vectors::Json doc = vectors::load("sigv2-vectors.json");
    const std::string secret = doc["secret_access_key"].str();
    ASSERT_EQ(secret, kSecret);
    ASSERT_EQ(doc["vectors"].items.size(), 10u);
    for (const vectors::Json &v : doc["vectors"].items) {
        EXPECT_EQ(base64_hmac(secret, v["string_to_sign"].str()),
                  v["signature"].str())
            << v["what"].str();
    }
}

TEST(SignatureVectors, CanonicalResourcesHaveThePublishedForms)
{
    struct Row
    {
        const char *bucket, *subResource, *key, *expected;
    } rows[] = {
        {"johnsmith", nullptr, "photos/puppy.jpg", "/johnsmith/photos/puppy.jpg"},
        {"johnsmith", nullptr, "", "/johnsmith/"},
        {"johnsmith", "acl", "", "/johnsmith/?acl"},
        {nullptr, nullptr, "", "/"},
        {"", "", "", "/"},
        {"static.johnsmith.net", nullptr, "db-backup.dat.gz",
         "/static.johnsmith.net/db-backup.dat.gz"},
    };
    for (const Row &r : rows) {
        char buffer[MAX_CANONICALIZED_RESOURCE_SIZE];
        canonicalize_resource(r.bucket, r.subResource, r.key, buffer);
        EXPECT_STREQ(buffer, r.expected);
    }

    // A key with bytes above 0x7f is encoded with upper-case digits.
    char encoded[MAX_URLENCODED_KEY_SIZE];
    ASSERT_EQ(url_encode(encoded, "fran\xc3\xa7" "ais", S3_MAX_KEY_SIZE), 1);
    EXPECT_STREQ(encoded, "fran%C3%A7ais");
}

TEST(SignatureVectors, RepeatedHeaderNamesJoinInSentOrder)
{
    // The published upload: headers as sent, mixed case, a repeated name.
    const S3NameValue meta[] = {
        {"X-Amz-Meta-ReviewedBy", "joe@johnsmith.net"},
        {"X-Amz-Meta-ReviewedBy", "jane@johnsmith.net"},
        {"X-Amz-Meta-FileChecksum", "0x02661779"},
        {"X-Amz-Meta-ChecksumAlgorithm", "crc32"},
    };
    S3PutProperties props = S3PutProperties();
    props.expires = -1;
    props.cannedAcl = S3CannedAclPublicRead;
    props.metaData = meta;
    props.metaDataCount = 4;
    RequestParams params = RequestParams();
    params.httpRequestType = HttpRequestTypePUT;
    params.putProperties = &props;

    RequestComputedValues values;
    ASSERT_EQ(compose_amz_headers(&params, &values), S3StatusOK);
    // Drop the date header, which the published example carries in the
    // Date line instead.
    ASSERT_EQ(values.amzHeadersCount, 6);
    values.amzHeadersCount = 5;
    canonicalize_amz_headers(&values);
    EXPECT_STREQ(values.canonicalizedAmzHeaders,
                 "x-amz-acl:public-read\n"
                 "x-amz-meta-checksumalgorithm:crc32\n"
                 "x-amz-meta-filechecksum:0x02661779\n"
                 "x-amz-meta-reviewedby:joe@johnsmith.net,jane@johnsmith.net\n");

    const std::string sts = std::string("PUT\n4gJE4saaMU4BqNR0kLY+lw==\n"
                                        "application/x-download\n"
                                        "Tue, 27 Mar 2007 21:06:08 +0000\n") +
                            values.canonicalizedAmzHeaders +
                            "/static.johnsmith.net/db-backup.dat.gz";
    EXPECT_EQ(base64_hmac(kSecret, sts), "ilyl83RwaSoYIEdixDQcA4OnAnc=");
}

TEST(SignatureVectors, PreSignedQueryString)
{
    S3BucketContext ctx = {"s3.amazonaws.com", "johnsmith", S3ProtocolHTTPS,
                           S3UriStyleVirtualHost, kKeyId, kSecret, S3SignatureV2, nullptr,
                           nullptr};
    char buffer[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    ASSERT_EQ(S3_generate_authenticated_query_string(
                  buffer, &ctx, "photos/puppy.jpg", 1175139620, nullptr),
              S3StatusOK);
    EXPECT_STREQ(buffer,
                 "https://johnsmith.s3.amazonaws.com/photos/puppy.jpg"
                 "?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1175139620"
                 "&Signature=NpgCjnDzrM%2BWFzoENXmpNDUsSn8%3D");

    // Out-of-range expiry times are replaced by the largest one.
    ASSERT_EQ(S3_generate_authenticated_query_string(
                  buffer, &ctx, "k", -5, "torrent"),
              S3StatusOK);
    EXPECT_NE(std::string(buffer).find("/k?torrent&AWSAccessKeyId="),
              std::string::npos);
    EXPECT_NE(std::string(buffer).find("&Expires=2147483647&"),
              std::string::npos);

    // Key length is refused before encoding, not overrun.
    const std::string longKey(S3_MAX_KEY_SIZE + 1, 'k');
    EXPECT_EQ(S3_generate_authenticated_query_string(buffer, &ctx,
                                                     longKey.c_str(), 0,
                                                     nullptr),
              S3StatusUriTooLong);
    // The longest key, every byte encoded, still fits the buffer.
    const std::string widest(S3_MAX_KEY_SIZE, '\xff');
    EXPECT_EQ(S3_generate_authenticated_query_string(buffer, &ctx,
                                                     widest.c_str(), 0,
                                                     nullptr),
              S3StatusOK);
}

// ------------------------------------------------ the application's upload

TEST_F(ComposeTest, PublicUploadLikeTheApplication)
{
    const S3NameValue meta[] = {{"X-Amz-Storage-Class", "REDUCED_REDUNDANCY"}};
    props_.contentType = "text/css";
    props_.md5 = "rL0Y20zC+Fzt72VPzMSk2A==";
    props_.cannedAcl = S3CannedAclPublicRead;
    props_.metaData = meta;
    props_.metaDataCount = 1;
    params_.putProperties = &props_;
    params_.key = "css/site style.css";

    ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
    EXPECT_EQ(amzHeaders(), (std::vector<std::string>{
                                "x-amz-storage-class: REDUCED_REDUNDANCY",
                                "x-amz-acl: public-read",
                                "x-amz-date: Sun, 13 Mar 2011 07:06:40 GMT"}));
    EXPECT_STREQ(values_.contentTypeHeader, "Content-Type: text/css");
    EXPECT_STREQ(values_.md5Header, "Content-MD5: rL0Y20zC+Fzt72VPzMSk2A==");
    EXPECT_STREQ(values_.urlEncodedKey, "css/site%20style.css");
    EXPECT_STREQ(values_.canonicalizedAmzHeaders,
                 "x-amz-acl:public-read\n"
                 "x-amz-date:Sun, 13 Mar 2011 07:06:40 GMT\n"
                 "x-amz-storage-class:REDUCED_REDUNDANCY\n");
    EXPECT_STREQ(values_.canonicalizedResource,
                 "/www.example-site.org/css/site%20style.css");
    EXPECT_EQ(stringToSign(),
              "PUT\nrL0Y20zC+Fzt72VPzMSk2A==\ntext/css\n\n"
              "x-amz-acl:public-read\n"
              "x-amz-date:Sun, 13 Mar 2011 07:06:40 GMT\n"
              "x-amz-storage-class:REDUCED_REDUNDANCY\n"
              "/www.example-site.org/css/site%20style.css");
    EXPECT_STREQ(values_.authorizationHeader,
                 "Authorization: AWS AKIAIOSFODNN7EXAMPLE:"
                 "UmPbaBzqLpQWZTdWkbprqNr3LQg=");

    // Every other standard header stays empty.
    for (const char *field :
         {values_.cacheControlHeader, values_.contentDispositionHeader,
          values_.contentEncodingHeader, values_.expiresHeader,
          values_.ifModifiedSinceHeader, values_.ifUnmodifiedSinceHeader,
          values_.ifMatchHeader, values_.ifNoneMatchHeader,
          values_.rangeHeader}) {
        EXPECT_STREQ(field, "");
    }

    char uri[MAX_URI_SIZE];
    snprintf(defaultHostNameG, sizeof(defaultHostNameG), "%s",
             S3_DEFAULT_HOSTNAME);
    ASSERT_EQ(compose_uri(uri, MAX_URI_SIZE, &params_.bucketContext,
                          values_.urlEncodedKey, nullptr, nullptr),
              S3StatusOK);
    EXPECT_STREQ(uri, "https://s3.amazonaws.com/www.example-site.org/"
                      "css/site%20style.css");
}

// Temporary credentials: the token is one more "x-amz-" header, signed in
// both versions; absent or empty sends none; one that would break the header
// or is too long is refused before anything is sent.
TEST_F(ComposeTest, SessionTokenIsSentAndSignedInBothVersions)
{
    const S3NameValue meta[] = {{"x-amz-storage-class", "STANDARD"}};
    props_.cannedAcl = S3CannedAclPublicRead;
    props_.metaData = meta;
    props_.metaDataCount = 1;
    params_.putProperties = &props_;
    params_.key = "a.html";
    const std::string token = "FwoGZXIvYXdzEJr//////////wEaDOPmXEXAMPLE+token=";
    params_.bucketContext.securityToken = token.c_str();

    ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
    const std::vector<std::string> headers = amzHeaders();
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "x-amz-security-token: " + token), 1);
    EXPECT_EQ(stringToSign(),
              "PUT\n\n\n\n"
              "x-amz-acl:public-read\n"
              "x-amz-date:Sun, 13 Mar 2011 07:06:40 GMT\n"
              "x-amz-security-token:" + token + "\n"
              "x-amz-storage-class:STANDARD\n"
              "/www.example-site.org/a.html");
    EXPECT_EQ(std::string(values_.authorizationHeader),
              "Authorization: AWS AKIAIOSFODNN7EXAMPLE:" + base64_hmac(kSecret, stringToSign()));

    params_.bucketContext.signatureVersion = S3SignatureV4;
    ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
    const std::vector<std::string> v4Headers = amzHeaders();
    EXPECT_EQ(std::count(v4Headers.begin(), v4Headers.end(), "x-amz-security-token: " + token),
              1);
    EXPECT_NE(std::string(values_.authorizationHeader)
                  .find(";x-amz-security-token;x-amz-storage-class,Signature="),
              std::string::npos)
        << values_.authorizationHeader;

    for (S3SignatureVersion version : {S3SignatureV2, S3SignatureV4}) {
        SCOPED_TRACE(version);
        params_.bucketContext.signatureVersion = version;
        struct Row {
            std::string token;
            S3Status status;
            bool sent;
        } rows[] = {
            {"", S3StatusOK, false},
            {std::string(S3_MAX_SECURITY_TOKEN_SIZE, 't'), S3StatusOK, true},
            {std::string(S3_MAX_SECURITY_TOKEN_SIZE + 1, 't'), S3StatusHeadersTooLong, false},
            {"abc\r\nx-amz-acl: public-read-write", S3StatusBadMetaData, false},
            {"   ", S3StatusBadMetaData, false},
        };
        for (const Row &row : rows) {
            SCOPED_TRACE(row.token.substr(0, 40));
            params_.bucketContext.securityToken = row.token.c_str();
            ASSERT_EQ(request_compose(&params_, &values_), row.status);
            if (row.status != S3StatusOK)
                continue;
            bool sent = false;
            for (const std::string &h : amzHeaders())
                sent = sent || h.rfind("x-amz-security-token", 0) == 0;
            EXPECT_EQ(sent, row.sent);
        }
        params_.bucketContext.securityToken = nullptr;
        ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
        for (const std::string &h : amzHeaders())
            EXPECT_NE(h.rfind("x-amz-security-token", 0), 0u);
    }
}

TEST_F(ComposeTest, PrivateUploadHasNoAclHeaderOrLine)
{
    const S3NameValue meta[] = {{"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    props_.contentType = "text/plain";
    props_.md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";
    props_.cannedAcl = S3CannedAclPrivate;
    props_.metaData = meta;
    props_.metaDataCount = 1;
    params_.putProperties = &props_;
    params_.key = "personal/notes.txt";

    ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
    EXPECT_EQ(amzHeaders(), (std::vector<std::string>{
                                "x-amz-storage-class: REDUCED_REDUNDANCY",
                                "x-amz-date: Sun, 13 Mar 2011 07:06:40 GMT"}));
    EXPECT_EQ(stringToSign(),
              "PUT\n1B2M2Y8AsgTpgAmY7PhCfg==\ntext/plain\n\n"
              "x-amz-date:Sun, 13 Mar 2011 07:06:40 GMT\n"
              "x-amz-storage-class:REDUCED_REDUNDANCY\n"
              "/www.example-site.org/personal/notes.txt");
    EXPECT_STREQ(values_.authorizationHeader,
                 "Authorization: AWS AKIAIOSFODNN7EXAMPLE:"
                 "7TRSB804dwlJaSOjZZlRKyN7/Jc=");
}

TEST_F(ComposeTest, CannedAclHeaders)
{
    params_.putProperties = &props_;
    const struct
    {
        int acl;
        const char *header;
    } rows[] = {
        {S3CannedAclPublicRead, "x-amz-acl: public-read"},
        {S3CannedAclPublicReadWrite, "x-amz-acl: public-read-write"},
        {S3CannedAclAuthenticatedRead, "x-amz-acl: authenticated-read"},
        {S3CannedAclBucketOwnerRead, "x-amz-acl: bucket-owner-read"},
        {S3CannedAclBucketOwnerFullControl, "x-amz-acl: bucket-owner-full-control"},
        {S3CannedAclAwsExecRead, "x-amz-acl: aws-exec-read"},
        {9, "x-amz-acl: authenticated-read"},
    };
    for (const auto &r : rows) {
        set_enum(&props_.cannedAcl, r.acl);
        ASSERT_EQ(compose_amz_headers(&params_, &values_), S3StatusOK);
        ASSERT_EQ(values_.amzHeadersCount, 2);
        EXPECT_STREQ(values_.amzHeaders[0], r.header);
    }
}

TEST_F(ComposeTest, CopyHeaders)
{
    params_.httpRequestType = HttpRequestTypeCOPY;
    params_.copySourceBucketName = "src";
    // The source key is encoded like the request's own key.
    params_.copySourceKey = "a b/50%off+.html";
    ASSERT_EQ(compose_amz_headers(&params_, &values_), S3StatusOK);
    EXPECT_EQ(amzHeaders(), (std::vector<std::string>{
                                "x-amz-date: Sun, 13 Mar 2011 07:06:40 GMT",
                                "x-amz-copy-source: /src/a%20b/50%25off%2B.html"}));
    params_.putProperties = &props_;
    params_.copySourceKey = "";
    ASSERT_EQ(compose_amz_headers(&params_, &values_), S3StatusOK);
    EXPECT_EQ(amzHeaders(), (std::vector<std::string>{
                                "x-amz-date: Sun, 13 Mar 2011 07:06:40 GMT",
                                "x-amz-metadata-directive: REPLACE"}));
}

// --------------------------------------------------- x-amz- header budget

// Metadata of one pair whose value is sized so that the headers (pair, ACL,
// date, each with its terminator) take exactly total bytes.
TEST_F(ComposeTest, AmzHeaderBudgetIs2769BytesWithTerminators)
{
    const std::string date = "x-amz-date: Sun, 13 Mar 2011 07:06:40 GMT";
    const std::string acl = "x-amz-acl: public-read";
    const std::string name = "x-amz-meta-big";
    props_.cannedAcl = S3CannedAclPublicRead;
    params_.putProperties = &props_;

    for (const size_t total : {2769u, 2770u}) {
        const size_t fixed = (date.size() + 1) + (acl.size() + 1) +
                             (name.size() + 2 + 1);
        const std::string value(total - fixed, 'v');
        const S3NameValue meta[] = {{name.c_str(), value.c_str()}};
        props_.metaData = meta;
        props_.metaDataCount = 1;
        const S3Status status = compose_amz_headers(&params_, &values_);
        if (total == 2769) {
            ASSERT_EQ(status, S3StatusOK);
            ASSERT_EQ(values_.amzHeadersCount, 3);
            EXPECT_EQ(values_.amzHeaders[0], name + ": " + value);
            EXPECT_EQ(values_.amzHeaders[2], date);
            // The canonical form fits its buffer too.
            canonicalize_amz_headers(&values_);
            EXPECT_EQ(strlen(values_.canonicalizedAmzHeaders), total - 3);
        }
        else {
            EXPECT_EQ(status, S3StatusMetaDataHeadersTooLong);
        }
    }
}

TEST_F(ComposeTest, MetadataNamesAndCountsThatCannotBeSent)
{
    params_.putProperties = &props_;

    // A name that alone runs past the budget.
    const std::string longName(AMZ_HEADERS_RAW_SIZE, 'n');
    const S3NameValue big[] = {{longName.c_str(), "v"}};
    props_.metaData = big;
    props_.metaDataCount = 1;
    EXPECT_EQ(compose_amz_headers(&params_, &values_),
              S3StatusMetaDataHeadersTooLong);

    // A name longer than its 2043-character buffer is refused, never cut.
    const std::string name2044(METADATA_NAME_BUFFER_SIZE, 'n');
    const S3NameValue cut[] = {{name2044.c_str(), ""}};
    props_.metaData = cut;
    EXPECT_EQ(compose_amz_headers(&params_, &values_),
              S3StatusMetaDataHeadersTooLong);
    const std::string name2043(METADATA_NAME_BUFFER_SIZE - 1, 'n');
    const S3NameValue fits[] = {{name2043.c_str(), ""}};
    props_.metaData = fits;
    ASSERT_EQ(compose_amz_headers(&params_, &values_), S3StatusOK);
    EXPECT_EQ(values_.amzHeaders[0], name2043 + ":");

    // More headers than the table holds: refused instead of overrunning it.
    std::vector<S3NameValue> many(MAX_AMZ_HEADERS, S3NameValue{"a", ""});
    props_.metaData = many.data();
    props_.metaDataCount = MAX_AMZ_HEADERS - 1;  // and the date: full
    ASSERT_EQ(compose_amz_headers(&params_, &values_), S3StatusOK);
    EXPECT_EQ(values_.amzHeadersCount, MAX_AMZ_HEADERS);
    canonicalize_amz_headers(&values_);
    props_.metaDataCount = MAX_AMZ_HEADERS;
    EXPECT_EQ(compose_amz_headers(&params_, &values_),
              S3StatusMetaDataHeadersTooLong);
}

TEST_F(ComposeTest, MetadataWithLineBreaksOrControlBytesIsRefused)
{
    params_.putProperties = &props_;
    const struct {
        const char *name;
        const char *value;
        S3Status want;
    } rows[] = {
        {"x-amz-meta-a", "v\r\nX-Injected: 1", S3StatusBadMetaData},
        {"x-amz-meta-a", "v\n", S3StatusBadMetaData},
        {"x-amz-meta-a", "\x1b[31m", S3StatusBadMetaData},
        {"x-amz-meta-a\r\nX-Injected", "v", S3StatusBadMetaData},
        {"x-amz-meta-a\tb", "v", S3StatusBadMetaData},
        {"x-amz-meta-a", "v\tw", S3StatusOK},
        {"x-amz-meta-a", "caf\xc3\xa9", S3StatusOK},
    };
    for (const auto &r : rows) {
        const S3NameValue pair = {r.name, r.value};
        props_.metaDataCount = 1;
        props_.metaData = &pair;
        EXPECT_EQ(request_compose(&params_, &values_), r.want) << r.name << " " << r.value;
    }
}

TEST_F(ComposeTest, MetadataValuesLoseTrailingSpacesButKeepTabs)
{
    const S3NameValue meta[] = {{"x-amz-meta-a", "one   "},
                                {"x-amz-meta-b", "two\t"},
                                {"x-amz-meta-c", "   "}};
    props_.metaData = meta;
    props_.metaDataCount = 3;
    params_.putProperties = &props_;
    ASSERT_EQ(compose_amz_headers(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.amzHeaders[0], "x-amz-meta-a: one");
    EXPECT_STREQ(values_.amzHeaders[1], "x-amz-meta-b: two\t");
    EXPECT_STREQ(values_.amzHeaders[2], "x-amz-meta-c:");
    canonicalize_amz_headers(&values_);
    EXPECT_STREQ(values_.canonicalizedAmzHeaders,
                 "x-amz-date:Sun, 13 Mar 2011 07:06:40 GMT\n"
                 "x-amz-meta-a:one\n"
                 "x-amz-meta-b:two\t\n"
                 "x-amz-meta-c:\n");
}

TEST(CanonicalHeaders, SortFoldAndJoin)
{
    struct Row
    {
        std::vector<const char *> headers;
        const char *expected;
    } rows[] = {
        // A name that ends first sorts first; equal names keep their order.
        {{"x-amz-b: 2", "x-amz-a-b: 3", "x-amz-a: 1", "x-amz-b: 4"},
         "x-amz-a:1\nx-amz-a-b:3\nx-amz-b:2,4\n"},
        // Folded lines lose the line break and the blanks around it.
        {{"x-amz-f: one \t\r\n\t  two\r\n three"}, "x-amz-f:onetwothree\n"},
        // A carriage return without a following blank stays.
        {{"x-amz-r: a\rb"}, "x-amz-r:a\rb\n"},
        // Empty values, also when repeated.
        {{"x-amz-e:", "x-amz-e:", "x-amz-e: z"}, "x-amz-e:,,z\n"},
        {{}, ""},
    };
    for (const Row &r : rows) {
        RequestComputedValues values;
        std::vector<std::string> storage(r.headers.begin(), r.headers.end());
        values.amzHeadersCount = (int) storage.size();
        for (size_t i = 0; i < storage.size(); ++i) {
            values.amzHeaders[i] = &storage[i][0];
        }
        canonicalize_amz_headers(&values);
        EXPECT_STREQ(values.canonicalizedAmzHeaders, r.expected);
    }
}

// ------------------------------------------------------- standard headers

struct TextHeader
{
    const char *prefix;     // line up to the value
    const char *suffix;     // line after the value
    S3Status bad;
    S3Status tooLong;
    char RequestComputedValues::*field;
    const char *S3PutProperties::*put;
    const char *S3GetConditions::*get;
};

const TextHeader kTextHeaders[] = {
    {"Cache-Control: ", "", S3StatusBadCacheControl,
     S3StatusCacheControlTooLong, nullptr, &S3PutProperties::cacheControl,
     nullptr},
    {"Content-Type: ", "", S3StatusBadContentType, S3StatusContentTypeTooLong,
     nullptr, &S3PutProperties::contentType, nullptr},
    {"Content-MD5: ", "", S3StatusBadMD5, S3StatusMD5TooLong, nullptr,
     &S3PutProperties::md5, nullptr},
    {"Content-Disposition: attachment; filename=\"", "\"",
     S3StatusBadContentDispositionFilename,
     S3StatusContentDispositionFilenameTooLong, nullptr,
     &S3PutProperties::contentDispositionFilename, nullptr},
    {"Content-Encoding: ", "", S3StatusBadContentEncoding,
     S3StatusContentEncodingTooLong, nullptr,
     &S3PutProperties::contentEncoding, nullptr},
    {"If-Match: ", "", S3StatusBadIfMatchETag, S3StatusIfMatchETagTooLong,
     nullptr, nullptr, &S3GetConditions::ifMatchETag},
    {"If-None-Match: ", "", S3StatusBadIfNotMatchETag,
     S3StatusIfNotMatchETagTooLong, nullptr, nullptr,
     &S3GetConditions::ifNotMatchETag},
};

TEST_F(ComposeTest, TextHeadersAtTheirLimits)
{
    S3GetConditions &conditions = conditions_;
    params_.putProperties = &props_;
    params_.getConditions = &conditions;

    for (const TextHeader &h : kTextHeaders) {
        SCOPED_TRACE(h.prefix);
        const std::string frame = std::string(h.prefix) + h.suffix;
        auto set = [&](const char *value) {
            props_ = S3PutProperties();
            props_.expires = -1;
            conditions = {-1, -1, nullptr, nullptr};
            if (h.put) {
                props_.*h.put = value;
            }
            else {
                conditions.*h.get = value;
            }
        };
        auto line = [&]() {
            // The one non-empty standard header line.
            std::string found;
            for (const char *f :
                 {values_.cacheControlHeader, values_.contentTypeHeader,
                  values_.md5Header, values_.contentDispositionHeader,
                  values_.contentEncodingHeader, values_.ifMatchHeader,
                  values_.ifNoneMatchHeader}) {
                if (*f) {
                    EXPECT_TRUE(found.empty());
                    found = f;
                }
            }
            return found;
        };

        // Values of S3_MAX_HEADER_VALUE_SIZE characters go whole, one more
        // is refused.
        const std::string longest(S3_MAX_HEADER_VALUE_SIZE, 'x');
        set(longest.c_str());
        ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
        EXPECT_EQ(line(), std::string(h.prefix) + longest + h.suffix);
        const std::string tooLong(S3_MAX_HEADER_VALUE_SIZE + 1, 'x');
        set(tooLong.c_str());
        EXPECT_EQ(compose_standard_headers(&params_, &values_), h.tooLong);

        // Leading blanks do not count against the limit.
        const std::string padded = " \t " + longest;
        set(padded.c_str());
        EXPECT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);

        // A line break (or any control byte but a tab) would let the value
        // start a header of its own: refused, unsent.
        for (const char *injected : {"a\r\nX-Injected: 1", "a\nb", "a\rb", "a\x01", "a\x7f"}) {
            set(injected);
            EXPECT_EQ(compose_standard_headers(&params_, &values_), h.bad) << injected;
        }
        set("a\tb");
        EXPECT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);

        // Blank-only values are bad; empty ones send nothing.
        set(" \t ");
        EXPECT_EQ(compose_standard_headers(&params_, &values_), h.bad);
        set("");
        ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
        EXPECT_EQ(line(), "");

        // Surrounding blanks are dropped where they end the line.
        set("  v \t ");
        ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
        EXPECT_EQ(line(), std::string(h.prefix) + (*h.suffix ? "v \t " : "v") +
                              h.suffix);
    }
}

// Keys up to their public limits are signed and sent whole in both versions;
// longer ones are refused, never cut.
TEST_F(ComposeTest, KeysUpToTheirLimitsSignWholeAndLongerOnesAreRefused)
{
    params_.httpRequestType = HttpRequestTypeGET;
    params_.key = "k";
    const std::string longestId(S3_MAX_ACCESS_KEY_ID_SIZE, 'I');
    const std::string longestSecret(S3_MAX_SECRET_ACCESS_KEY_SIZE, 's');
    params_.bucketContext.accessKeyId = longestId.c_str();
    params_.bucketContext.secretAccessKey = longestSecret.c_str();

    ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
    EXPECT_EQ(std::string(values_.authorizationHeader),
              "Authorization: AWS " + longestId + ":" +
                  base64_hmac(longestSecret, stringToSign()));

    params_.bucketContext.signatureVersion = S3SignatureV4;
    ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
    EXPECT_EQ(std::string(values_.authorizationHeader)
                  .find("Authorization: AWS4-HMAC-SHA256 Credential=" + longestId + "/"),
              0u);

    char uri[S3_MAX_AUTHENTICATED_QUERY_STRING_SIZE];
    for (S3SignatureVersion version : {S3SignatureV2, S3SignatureV4}) {
        SCOPED_TRACE(version);
        params_.bucketContext.signatureVersion = version;
        const std::string tooLongId = longestId + "I";
        const std::string tooLongSecret = longestSecret + "s";
        params_.bucketContext.accessKeyId = tooLongId.c_str();
        EXPECT_EQ(request_compose(&params_, &values_), S3StatusHeadersTooLong);
        EXPECT_EQ(S3_generate_authenticated_query_string(uri, &params_.bucketContext, "k",
                                                         kFixedTime + 60, nullptr),
                  S3StatusUriTooLong);
        params_.bucketContext.accessKeyId = longestId.c_str();
        params_.bucketContext.secretAccessKey = tooLongSecret.c_str();
        EXPECT_EQ(request_compose(&params_, &values_), S3StatusHeadersTooLong);
        params_.bucketContext.secretAccessKey = longestSecret.c_str();
    }
}

TEST_F(ComposeTest, TrimmedContentTypeIsSignedTrimmed)
{
    props_.contentType = "  text/html \t";
    params_.putProperties = &props_;
    params_.key = "index.html";
    ASSERT_EQ(request_compose(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.contentTypeHeader, "Content-Type: text/html");
    EXPECT_EQ(stringToSign().substr(0, 16), "PUT\n\ntext/html\n\n");
}

TEST_F(ComposeTest, DateAndRangeHeaders)
{
    props_.expires = 0;
    params_.putProperties = &props_;
    S3GetConditions &conditions = conditions_;
    conditions = {kFixedTime, 1, nullptr, nullptr};
    params_.getConditions = &conditions;
    params_.startByte = 100;
    ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.expiresHeader,
                 "Expires: Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_STREQ(values_.ifModifiedSinceHeader,
                 "If-Modified-Since: Sun, 13 Mar 2011 07:06:40 GMT");
    EXPECT_STREQ(values_.ifUnmodifiedSinceHeader,
                 "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT");
    EXPECT_STREQ(values_.rangeHeader, "Range: bytes=100-");

    props_.expires = -1;
    conditions = {-1, -2, nullptr, nullptr};
    params_.startByte = 0;
    params_.byteCount = 10;
    ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.expiresHeader, "");
    EXPECT_STREQ(values_.ifModifiedSinceHeader, "");
    EXPECT_STREQ(values_.ifUnmodifiedSinceHeader, "");
    EXPECT_STREQ(values_.rangeHeader, "Range: bytes=0-9");

    // A time the calendar cannot hold sends no header rather than garbage.
    props_.expires = INT64_MAX;
    ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.expiresHeader, "");
    props_.expires = -1;

    params_.startByte = 5;
    params_.byteCount = 1;
    ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.rangeHeader, "Range: bytes=5-5");
    params_.startByte = 0;
    params_.byteCount = 0;
    ASSERT_EQ(compose_standard_headers(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.rangeHeader, "");
}

// ----------------------------------------------------------- keys and URIs

TEST_F(ComposeTest, KeyLengthLimit)
{
    const std::string k1024(S3_MAX_KEY_SIZE, '\x80');
    params_.key = k1024.c_str();
    ASSERT_EQ(encode_key(&params_, &values_), S3StatusOK);
    EXPECT_EQ(strlen(values_.urlEncodedKey), 3u * S3_MAX_KEY_SIZE);

    const std::string k1025(S3_MAX_KEY_SIZE + 1, 'a');
    params_.key = k1025.c_str();
    EXPECT_EQ(encode_key(&params_, &values_), S3StatusUriTooLong);
    EXPECT_EQ(request_compose(&params_, &values_), S3StatusUriTooLong);

    params_.key = nullptr;
    ASSERT_EQ(encode_key(&params_, &values_), S3StatusOK);
    EXPECT_STREQ(values_.urlEncodedKey, "");
}

TEST_F(ComposeTest, UriForms)
{
    snprintf(defaultHostNameG, sizeof(defaultHostNameG), "%s", "default.host");
    struct Row
    {
        const char *host;
        const char *bucket;
        int protocol;
        int style;
        const char *key, *sub, *query, *expected;
    } rows[] = {
        {nullptr, "b", S3ProtocolHTTPS, S3UriStylePath, "k", nullptr, nullptr,
         "https://default.host/b/k"},
        {"h:9000", "b", S3ProtocolHTTP, S3UriStyleVirtualHost, "", nullptr,
         nullptr, "http://b.h:9000/"},
        {"h", "b", S3ProtocolHTTPS, 5, "", "location", nullptr,
         "https://h/b/?location"},
        {"h", "b", S3ProtocolHTTPS, S3UriStylePath, "", nullptr,
         "marker=x&max-keys=990", "https://h/b/?marker=x&max-keys=990"},
        {"h", "b", S3ProtocolHTTPS, S3UriStylePath, "k", "acl", "q=1",
         "https://h/b/k?acl&q=1"},
        {"h", nullptr, 7, S3UriStylePath, "", "", "",
         "https://h/?"},
    };
    for (const Row &r : rows) {
        S3BucketContext ctx = {r.host, r.bucket, S3ProtocolHTTPS,
                               S3UriStylePath, kKeyId, kSecret, S3SignatureV2, nullptr,
                               nullptr};
        set_enum(&ctx.protocol, r.protocol);
        set_enum(&ctx.uriStyle, r.style);
        char uri[MAX_URI_SIZE];
        ASSERT_EQ(compose_uri(uri, MAX_URI_SIZE, &ctx, r.key, r.sub, r.query),
                  S3StatusOK);
        EXPECT_STREQ(uri, r.expected);
    }

    // The text must take fewer than bufferSize characters.
    const S3BucketContext ctx = {"h", "b", S3ProtocolHTTPS, S3UriStylePath,
                                 kKeyId, kSecret, S3SignatureV2, nullptr, nullptr};
    const std::string fits(MAX_URI_SIZE - 1 - strlen("https://h/b/"), 'k');
    char uri[MAX_URI_SIZE];
    EXPECT_EQ(compose_uri(uri, MAX_URI_SIZE, &ctx, fits.c_str(), nullptr,
                          nullptr),
              S3StatusOK);
    EXPECT_EQ(compose_uri(uri, MAX_URI_SIZE, &ctx, (fits + "k").c_str(),
                          nullptr, nullptr),
              S3StatusUriTooLong);
    EXPECT_EQ(compose_uri(uri, MAX_URI_SIZE, &ctx, "", nullptr,
                          std::string(MAX_URI_SIZE, 'q').c_str()),
              S3StatusUriTooLong);
}

} // namespace
