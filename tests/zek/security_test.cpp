// Credential providers and the client's choice among them.
#include "wire/security.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zek/client.h"

namespace {

// Checks how a client picks its credentials. StaticProvider hands out fixed keys and counts the
// calls, which shows whether the client reached it. The client tries its providers in order and
// takes the first with both an access key and a secret key. If none has both, the credentials are
// empty, but a failed metadata fetch makes signing return an error instead. The environment test
// changes process-wide variables, so it unsets them again before it ends.
class StaticProvider : public wire::SecurityProvider {
 public:
  StaticProvider(std::string ak, std::string sk) : sh_{std::move(ak), std::move(sk), ""} {}
  wire::SecurityHolder GetSecurity() override {
    ++asked;
    return sh_;
  }
  int asked = 0;

 private:
  wire::SecurityHolder sh_;
};

TEST(Providers, FirstCompleteProviderWins) {
  auto env = std::make_shared<StaticProvider>("EAK", "ESK");
  auto configured = zek::New("AK", "SK", "storage-host", {zek::WithSecurityProviders({env})});
  EXPECT_EQ(configured->GetSecurity().AK, "AK");
  // The keys passed to New come first, and a complete pair ends the search.
  EXPECT_EQ(env->asked, 0);

  // Neither the missing secret key nor the null entry stops the search. Three sources go in and
  // two providers remain.
  auto halfEmpty = zek::New("AK", "", "storage-host", {zek::WithSecurityProviders({nullptr, env})});
  EXPECT_EQ(halfEmpty->GetSecurity().AK, "EAK");
  EXPECT_EQ(halfEmpty->conf().securityProviders.size(), 2u);

  auto none = zek::New("", "", "storage-host",
                       {zek::WithSecurityProviders({std::make_shared<StaticProvider>("x", "")})});
  const auto sh = none->GetSecurity();
  // The lone access key x is not passed on.
  EXPECT_TRUE(sh.AK.empty() && sh.SK.empty() && sh.SecurityToken.empty());
}

TEST(Providers, BasicTrimsAndTokenConfigurer) {
  auto p = wire::NewBasicSecurityProvider(" AK ", " SK", "");
  EXPECT_EQ(p->GetSecurity().AK, "AK");
  EXPECT_EQ(p->GetSecurity().SK, "SK");
  auto c = zek::New("AK", "SK", "storage-host", {zek::WithSecurityToken(" TOK ")});
  EXPECT_EQ(c->GetSecurity().SecurityToken, "TOK");
  // With more than one provider the token configurer does nothing.
  auto two = zek::New("AK", "SK", "storage-host",
                      {zek::WithSecurityProviders({std::make_shared<StaticProvider>("a", "b")}),
                       zek::WithSecurityToken("TOK")});
  EXPECT_EQ(two->GetSecurity().SecurityToken, "");
}

TEST(Providers, EnvironmentWithSuffixReadOnce) {
  setenv("ZEK_ACCESS_KEY_ID_CRR", " EAK ", 1);
  setenv("ZEK_SECRET_ACCESS_KEY_CRR", "ESK", 1);
  setenv("ZEK_SECURITY_TOKEN_CRR", "ETOK", 1);
  auto p = wire::NewEnvSecurityProvider(" Crr ");
  // The suffix is trimmed, put in upper case and joined with an underscore: Crr becomes _CRR.
  EXPECT_EQ(p->suffix(), "_CRR");
  const auto sh = p->GetSecurity();
  EXPECT_EQ(sh.AK, "EAK");
  EXPECT_EQ(sh.SK, "ESK");
  EXPECT_EQ(sh.SecurityToken, "ETOK");
  setenv("ZEK_ACCESS_KEY_ID_CRR", "CHANGED", 1);
  // The first read is kept, so the later change goes unseen.
  EXPECT_EQ(p->GetSecurity().AK, "EAK");
  unsetenv("ZEK_ACCESS_KEY_ID_CRR");
  unsetenv("ZEK_SECRET_ACCESS_KEY_CRR");
  unsetenv("ZEK_SECURITY_TOKEN_CRR");

  setenv("ZEK_ACCESS_KEY_ID", "ONLYAK", 1);
  // Unset in case the surrounding environment has a value, which would complete the pair.
  unsetenv("ZEK_SECRET_ACCESS_KEY");
  auto main = wire::NewEnvSecurityProvider("");
  auto c = zek::New("", "", "storage-host", {zek::WithSecurityProviders({main})});
  EXPECT_EQ(c->GetSecurity().AK, "");  // one key alone is passed over
  unsetenv("ZEK_ACCESS_KEY_ID");
}

TEST(Providers, FailedMetadataFetchFailsTheRequest) {
  // Nothing listens on port 1: every attempt fails.
  auto tulm = std::make_shared<wire::TulmSecurityProvider>(1, "http://127.0.0.1:1");
  std::vector<std::chrono::nanoseconds> waits;
  // Records each wait instead of sleeping, which keeps the test quick.
  tulm->setSleeper([&](std::chrono::nanoseconds d) { waits.push_back(d); });
  auto c = zek::New("", "", "http://127.0.0.1:9", {zek::WithSecurityProviders({tulm})});
  wire::HeaderMap h;
  auto url = c->doAuth("GET", "b", "k", {}, h, "", true, false);
  ASSERT_FALSE(url.ok());
  EXPECT_NE(url.error().Text().find(zek::kNoCredentialsError.Text()), std::string::npos)
      << url.error().Text();
  EXPECT_EQ(tulm->fetchAttempts(), 3);  // retry count 1: three attempts
  ASSERT_EQ(waits.size(), 2u);
  // Three attempts have two gaps; only their upper limits are checked.
  EXPECT_LT(waits[0], std::chrono::seconds(2));
  EXPECT_LT(waits[1], std::chrono::seconds(3));
  EXPECT_EQ(h.count("Authorization"), 0u);
  // Not cached as empty credentials: the next request asks again.
  ASSERT_FALSE(c->doAuth("GET", "b", "k", {}, h, "", true, false).ok());
  EXPECT_EQ(tulm->fetchAttempts(), 6);
  // Presigning fails the same way.
  zek::CreateSignedUrlInput in;
  in.Method = "GET";
  in.Bucket = "b";
  EXPECT_FALSE(c->CreateSignedUrl(in).ok());
}

}  // namespace
