// mb run as a user runs it, against the emulator, on both signing styles:
// the creation request's headers and body per style, the default encryption
// of the v3 line and the refusals made before any request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "styles_e2e.h"

namespace e2e {
namespace {

// Parameterized fixture: GetParam() supplies one entry of kStyles, so each TEST_P body below runs
// once per signing style and has to hold for all of them.
class MbTest : public StyleE2E {
 protected:
  // The tool's one request to create `bucket`.
  static testsupport::JournalRecord creation(const std::string& bucket) {
    for (const auto& r : signedRequests()) {
      // An empty key leaves out object uploads, and the "encryption" check leaves out the PUT that
      // sets default encryption on the same bucket; what remains is the creation itself.
      if (r.method == "PUT" && r.bucket == bucket && r.key.empty() && !Has(r.target, "encryption")) return r;
    }
    // ADD_FAILURE marks the test failed but lets it go on, which a function returning a value
    // needs: the fatal ASSERT_ macros work only where the return type is void.
    ADD_FAILURE() << "no creation request for " << bucket;
    return {};
  }
};

TEST_P(MbTest, EveryOptionOnTheWire) {
  const bool native = GetParam().hostName;
  // Only the acl, az-redundancy and holvid headers follow the style's prefix; the file interface
  // header is expected under its x-zek- name in both styles.
  const std::string p = native ? "x-zek-" : "x-amz-";
  auto r = zek({"mb", "zek://made", "-acl=public-read", "-sc=warm", "-location=region-x", "-az=multi-az",
                "-fs", "-holvid=hv1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Create bucket [made] successfully, request id [")) << r.out;
  EXPECT_TRUE(Has(r.out,
                  "Notice: If the configured endpoint is a global domain name, you may need to wait serveral "
                  "minutes"))
      << r.out;
  const auto put = creation("made");
  EXPECT_EQ(put.Header(p + "acl"), "public-read");
  // The option's word is translated on the way: -az=multi-az is sent as 3az.
  EXPECT_EQ(put.Header(p + "az-redundancy"), "3az");
  EXPECT_EQ(put.Header(p + "holvid"), "hv1");
  EXPECT_EQ(put.Header("x-zek-fs-file-interface"), "Enabled");
  // The storage class: the service's own word natively, the older name in
  // the S3 style's header.
  if (native) {
    EXPECT_EQ(put.Header("x-zek-storage-class"), "WARM");
  } else {
    EXPECT_EQ(put.Header("x-default-storage-class"), "STANDARD_IA");
  }
  EXPECT_FALSE(put.HasHeader("x-zek-request-payer") || put.HasHeader("x-amz-request-payer"));
  // The checks above read what the tool sent; this HEAD reads what the emulator kept, and its
  // answer uses x-zek- names whatever the style.
  const auto head = emu_->Raw("HEAD", "/made");
  EXPECT_EQ(head.Header("x-zek-fs-file-interface"), "Enabled");
  EXPECT_EQ(head.Header("x-zek-az-redundancy"), "3az");

  // Nothing but the name: no option header, no location document.
  emu_->ClearJournal();
  // A one-character name passes the tool's own check, so a request goes out and the run ends with
  // 6, not the 3 of a local refusal.
  r = zek({"mb", "zek://x"});
  EXPECT_EQ(r.exitCode, 6) << "the service judges a one-character name\n" << r.out;
  EXPECT_TRUE(Has(r.out, "Create bucket [x] failed, status [400]")) << r.out;
  r = zek({"mb", "zek://plain.bucket-1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const auto plain = creation("plain.bucket-1");
  EXPECT_FALSE(plain.HasHeader(p + "acl") || plain.HasHeader(p + "az-redundancy") ||
               plain.HasHeader("x-default-storage-class") || plain.HasHeader("x-zek-storage-class") ||
               plain.HasHeader("x-zek-fs-file-interface"));
  // Zero bytes received means the creation carried no body, hence no location document.
  EXPECT_EQ(plain.bytesIn, 0);
  EXPECT_EQ(emu_->Raw("HEAD", "/plain.bucket-1").Header("x-zek-fs-file-interface"), "Disabled");

  // An existing bucket.
  r = zek({"mb", "zek://made"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_TRUE(Has(r.out, "Create bucket [made] failed, status [409]")) << r.out;
}

TEST_P(MbTest, DefaultEncryptionAfterTheCreation) {
  // Only a key is given, yet the stored configuration must also name kms as the algorithm.
  auto r = zek({"mb", "zek://enc1", "-kms=key-1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Set bucket [enc1] Encryption successfully, request id [")) << r.out;
  const auto conf = emu_->Raw("GET", "/enc1?encryption");
  EXPECT_TRUE(Has(conf.body, "<SSEAlgorithm>kms</SSEAlgorithm>")) << conf.body;
  EXPECT_TRUE(Has(conf.body, "<KMSMasterKeyID>key-1</KMSMasterKeyID>")) << conf.body;

  // A refused encryption fails the run after the creation lines; the bucket
  // stays.
  emu_->AddRule(R"({"method":"PUT","query":"encryption","status":403,"code":"AccessDenied"})");
  // The rule matches only a PUT with the encryption query, so the creation passes and the second
  // request gets the 403.
  r = zek({"mb", "zek://enc2", "-kms=key-2"});
  EXPECT_EQ(r.exitCode, 6) << r.out;
  EXPECT_LT(r.out.find("Create bucket [enc2] successfully"),
            r.out.find("Set bucket [enc2] Encryption failed"))
      << r.out;
  EXPECT_EQ(head("enc2"), 200);
}

TEST_P(MbTest, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"zek://"}, "cloud_url [zek://] is not in well format"},
      {{"zek://Upper"}, "cloud_url [zek://Upper] is not in well format"},
      {{"zek://ends/"}, "cloud_url [zek://ends/] is not in well format"},
      {{"zek://b1/key"}, "cloud_url [zek://b1/key] is not in well format"},
      {{"zek://b1", "-acl=bucket-owner-full-control"},
       "Error: Invalid acl [bucket-owner-full-control], possible values "
       "are:[private|public-read|public-read-write]"},
      {{"zek://b1", "-sc=STANDARD"},
       "Error: Invalid sc [STANDARD], possible values are:[standard|warm|cold]"},
      {{"zek://b1", "-az=single"}, "Error: Invalid az [single], possible values are:[multi-az]"},
      {{"zek://b1", "stray"}, "Error: Invalid args \"[stray]\", please refer to help doc"},
      {{"zek://b1", "-payer=requester"}, "flag provided but not defined: -payer"},
  };
  // The journal is emptied before each case so that the final check sees requests of that run
  // alone.
  for (const auto& c : cases) {
    emu_->ClearJournal();
    std::vector<std::string> args = {"mb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = zek(args);
    // Exit code 3 marks a refusal by the tool itself, against 6 where the service answered with an
    // error.
    EXPECT_EQ(r.exitCode, 3) << assist::Join(c.args, " ") << "\n" << r.out;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    EXPECT_TRUE(signedRequests().empty()) << assist::Join(c.args, " ");
  }
}

// Without this instantiation the TEST_P bodies have no parameters to run with; StyleName builds
// the suffix that tells the styles apart in test names.
INSTANTIATE_TEST_SUITE_P(Styles, MbTest, testing::ValuesIn(kStyles), StyleName);

}  // namespace
}  // namespace e2e
