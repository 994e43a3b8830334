#include "encrypt/encrypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "assist/base64.h"
#include "encrypt/aes.h"
#include "support/sandbox.h"

namespace encrypt {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string Range(int first, int count) {
  std::string out;
  for (int i = 0; i < count; i++) out.push_back(static_cast<char>(first + i));
  return out;
}

// A component set with fixed bytes and the stored form of "AKIDEXAMPLE"
// under it, worked out independently of this code (PBKDF2-HMAC-SHA256 and
// AES-256-CBC of a general-purpose toolkit) with the built-in root material.
const std::string kFixedIv = Range(0xa0, 16);
const std::string kFixedComponent = Range(0x40, 32);
const std::string kFixedSalt = Range(0x10, 16);
const std::string kFixedWorkKey = "4b5d4c2b5853f41d44f0f220904de5c7670e9412c0c290cd6f9288e0586f2b84";
const std::string kFixedStored = "1UiRkq6PTJidW+qmQL93zg==";

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class EncryptTest : public testing::Test {
 protected:
  std::string Folder() const { return dir_ / ".zektoolAppData"; }
  std::string File(const std::string& prefix, const std::string& keyName) const {
    return Folder() + "/" + prefix + keyName;
  }
  void SaveFixed(const std::string& keyName) {
    ASSERT_FALSE(detail::saveEncryptComponent(keyName, dir_.path(), kFixedIv, kFixedComponent, kFixedSalt));
  }

  TempDir dir_;
};

TEST_F(EncryptTest, RoundTripsPerKeyName) {
  const std::pair<std::string, std::string> cases[] = {
      {"ak", "AKIDEXAMPLE"},
      {"sk", "wJalrXUtnFEMI/K7MDENG/bP"},  // 24 bytes
      {"token", std::string(32, 't')},     // whole blocks: a full padding block follows
      {"skCrr", "ключ 🔑"},
  };
  std::vector<std::string> stored;
  for (const auto& [name, plain] : cases) {
    auto s = EncryptWithAES(plain, name, dir_.path());
    ASSERT_TRUE(s.ok()) << name << ": " << s.error().Text();
    EXPECT_NE(*s, plain);
    EXPECT_TRUE(LooksEncrypted(*s));
    stored.push_back(*s);
  }
  // Each key name keeps its own components: all still decrypt.
  for (size_t i = 0; i < std::size(cases); i++) {
    auto plain = DecryptWithAES(stored[i], cases[i].first, dir_.path());
    ASSERT_TRUE(plain.ok()) << cases[i].first << ": " << plain.error().Text();
    EXPECT_EQ(*plain, cases[i].second);
  }
}

TEST_F(EncryptTest, EveryEncryptionReplacesTheComponents) {
  auto first = EncryptWithAES("AKIDEXAMPLE", "ak", dir_.path());
  auto second = EncryptWithAES("AKIDEXAMPLE", "ak", dir_.path());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  auto latest = DecryptWithAES(*second, "ak", dir_.path());
  ASSERT_TRUE(latest.ok()) << latest.error().Text();
  EXPECT_EQ(*latest, "AKIDEXAMPLE");
  // The older text no longer yields the credential (strict padding makes it
  // fail in all but about 1 of 256 cases).
  auto older = DecryptWithAES(*first, "ak", dir_.path());
  EXPECT_TRUE(!older.ok() || *older != "AKIDEXAMPLE");
}

TEST_F(EncryptTest, EmptyTextGivesEmptyTextAndNoFiles) {
  auto s = EncryptWithAES("", "ak", dir_.path());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(*s, "");
  EXPECT_FALSE(std::filesystem::exists(Folder()));
}

// Pins the stored form: the derivation, the cipher and the file layout must
// stay readable for configuration files written earlier.
TEST_F(EncryptTest, DecryptsAKnownStoredForm) {
  SaveFixed("ak");
  EXPECT_EQ(ReadFile(File(kIvFilePrefix, "ak")), kFixedIv);
  EXPECT_EQ(ReadFile(File(kKeyComponentFilePrefix, "ak")), kFixedComponent);
  EXPECT_EQ(ReadFile(File(kSaltFilePrefix, "ak")), kFixedSalt);

  auto key = detail::deriveWorkKey(kFixedComponent, kFixedSalt);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(Hex(*key), kFixedWorkKey);
  auto stored = detail::encrypt("AKIDEXAMPLE", *key, kFixedIv);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, kFixedStored);

  auto plain = DecryptWithAES(kFixedStored, "ak", dir_.path());
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, "AKIDEXAMPLE");

  // Bytes beyond the first 32 of a component file do not count.
  WriteFile(File(kKeyComponentFilePrefix, "ak"), kFixedComponent + "extra");
  EXPECT_EQ(*DecryptWithAES(kFixedStored, "ak", dir_.path()), "AKIDEXAMPLE");
}

TEST_F(EncryptTest, WrongComponentsOrRootMaterialFail) {
  SaveFixed("ak");
  for (int seed = 1; seed <= 6; seed++) {
    std::string component = kFixedComponent;
    component[static_cast<size_t>(seed * 5) % 32] ^= static_cast<char>(seed);
    WriteFile(File(kKeyComponentFilePrefix, "ak"), component);
    auto r = DecryptWithAES(kFixedStored, "ak", dir_.path());
    ASSERT_FALSE(r.ok()) << seed << " gave " << testing::PrintToString(*r);
    EXPECT_EQ(r.error().Text(), "AesDecrypt Panic");
  }
  SaveFixed("ak");

  const std::string builtIn = RootKeyMaterial();
  EXPECT_EQ(builtIn.size(), 32u);
  SetRootKeyMaterial(std::string(31, 'r'));  // not 32 bytes: ignored
  EXPECT_EQ(RootKeyMaterial(), builtIn);
  EXPECT_EQ(*DecryptWithAES(kFixedStored, "ak", dir_.path()), "AKIDEXAMPLE");

  SetRootKeyMaterial("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(RootKeyMaterial(), "0123456789abcdef0123456789abcdef");
  auto other = DecryptWithAES(kFixedStored, "ak", dir_.path());
  auto again = EncryptWithAES("AKIDEXAMPLE", "sk", dir_.path());
  auto back = DecryptWithAES(*again, "sk", dir_.path());
  SetRootKeyMaterial(builtIn);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "AesDecrypt Panic");
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, "AKIDEXAMPLE");
}

TEST_F(EncryptTest, ReportsUndecodableAndDamagedInput) {
  SaveFixed("ak");
  auto notB64 = DecryptWithAES("AKID-EXAMPLE", "ak", dir_.path());
  ASSERT_FALSE(notB64.ok());
  EXPECT_EQ(notB64.error().Text(), "illegal base64 data at input byte 4");

  auto partial = DecryptWithAES(assist::Base64Encode(std::string(15, 'x')), "ak", dir_.path());
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().Text(), "AesDecrypt Panic");

  const std::string invalid = "Invalid cipherText or iv or keyComponentBuf or pbkdf2SaltBuf.";
  auto empty = DecryptWithAES("", "ak", dir_.path());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), invalid);

  WriteFile(File(kKeyComponentFilePrefix, "ak"), kFixedComponent.substr(0, 31));
  auto shortComponent = DecryptWithAES(kFixedStored, "ak", dir_.path());
  ASSERT_FALSE(shortComponent.ok());
  EXPECT_EQ(shortComponent.error().Text(), invalid);

  WriteFile(File(kSaltFilePrefix, "ak"), "");
  WriteFile(File(kKeyComponentFilePrefix, "ak"), kFixedComponent);
  auto emptySalt = DecryptWithAES(kFixedStored, "ak", dir_.path());
  ASSERT_FALSE(emptySalt.ok());
  EXPECT_EQ(emptySalt.error().Text(), invalid);

  // A missing file is reported by path; the vector file is checked first.
  std::filesystem::remove(File(kSaltFilePrefix, "ak"));
  std::filesystem::remove(File(kIvFilePrefix, "ak"));
  auto missing = DecryptWithAES(kFixedStored, "ak", dir_.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + File(kIvFilePrefix, "ak") + ": no such file or directory");
}

TEST_F(EncryptTest, RefusesAFileInPlaceOfTheComponentFolder) {
  WriteFile(Folder(), "not a folder");
  auto s = EncryptWithAES("AKIDEXAMPLE", "ak", dir_.path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "The component folder [" + Folder() + "] is a file, not a folder");
  EXPECT_EQ(ReadFile(Folder()), "not a folder");
}

TEST_F(EncryptTest, RefusesEmptyInputs) {
  const std::string invalidSave = "Invalid iv or keyComponentBuf or pbkdf2SaltBuf.";
  EXPECT_EQ(detail::saveEncryptComponent("ak", dir_.path(), "", kFixedComponent, kFixedSalt).Text(),
            invalidSave);
  EXPECT_EQ(detail::saveEncryptComponent("ak", dir_.path(), kFixedIv, "", kFixedSalt).Text(), invalidSave);
  EXPECT_EQ(detail::saveEncryptComponent("ak", dir_.path(), kFixedIv, kFixedComponent, "").Text(),
            invalidSave);
  EXPECT_FALSE(std::filesystem::exists(Folder()));

  const std::string key(32, 'k');
  EXPECT_EQ(detail::encrypt("", key, kFixedIv).error().Text(), "Invalid key or plainText.");
  EXPECT_EQ(detail::encrypt("text", "", kFixedIv).error().Text(), "Invalid key or plainText.");
}

TEST_F(EncryptTest, ComponentFilesArePrivate) {
  // A nested base folder is created with its parents.
  const std::string base = dir_ / "a/b";
  ASSERT_TRUE(EncryptWithAES("AKIDEXAMPLE", "ak", base).ok());
  const std::string folder = base + "/.zektoolAppData";
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Names(folder),
            (std::vector<std::string>{".zektoolkeycomponent_ak", ".zektoolsalt_ak", ".zektooltempiv_ak"}));
  for (const auto& name : Names(folder)) EXPECT_EQ(Mode(folder + "/" + name), 0600u) << name;
  EXPECT_EQ(ReadFile(folder + "/.zektooltempiv_ak").size(), 16u);
  EXPECT_EQ(ReadFile(folder + "/.zektoolkeycomponent_ak").size(), 32u);
  EXPECT_EQ(ReadFile(folder + "/.zektoolsalt_ak").size(), 16u);
}

TEST_F(EncryptTest, TightensAnExistingFolderAndFiles) {
  std::filesystem::create_directory(Folder());
  chmod(Folder().c_str(), 0755);
  for (const char* prefix : {kIvFilePrefix, kKeyComponentFilePrefix, kSaltFilePrefix}) {
    WriteFile(File(prefix, "sk"), "old");
    chmod(File(prefix, "sk").c_str(), 0644);
  }
  SaveFixed("sk");
  EXPECT_EQ(Mode(Folder()), 0700u);
  for (const char* prefix : {kIvFilePrefix, kKeyComponentFilePrefix, kSaltFilePrefix}) {
    EXPECT_EQ(Mode(File(prefix, "sk")), 0600u) << prefix;
  }
  EXPECT_EQ(ReadFile(File(kSaltFilePrefix, "sk")), kFixedSalt);
}

// A save that fails part-way must leave the previous set whole, so that the
// credential stored with it still decrypts. The fixture makes the second
// file's temporary name too long for the file system while the first one fits.
TEST_F(EncryptTest, FailedSaveKeepsThePreviousSet) {
  const std::string name(226, 'k');
  std::filesystem::create_directory(Folder());
  WriteFile(File(kIvFilePrefix, name), kFixedIv);
  WriteFile(File(kKeyComponentFilePrefix, name), kFixedComponent);
  WriteFile(File(kSaltFilePrefix, name), kFixedSalt);

  auto s = EncryptWithAES("new secret", name, dir_.path());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("file name too long"), std::string::npos) << s.error().Text();
  EXPECT_EQ(ReadFile(File(kIvFilePrefix, name)), kFixedIv);
  EXPECT_EQ(ReadFile(File(kKeyComponentFilePrefix, name)), kFixedComponent);
  EXPECT_EQ(ReadFile(File(kSaltFilePrefix, name)), kFixedSalt);
  EXPECT_EQ(Names(Folder()).size(), 3u);  // no temporary file left behind
  EXPECT_EQ(*DecryptWithAES(kFixedStored, name, dir_.path()), "AKIDEXAMPLE");
}

TEST_F(EncryptTest, WriteBuffToFileReplacesContentAndMode) {
  const std::string path = dir_ / "file";
  WriteFile(path, "a much longer previous content");
  chmod(path.c_str(), 0664);
  ASSERT_FALSE(detail::writeBuffToFile(path, "new"));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"file"});

  auto err = detail::writeBuffToFile(dir_ / "missing/file", "x");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no such file or directory"), std::string::npos) << err.Text();
}

// An empty base folder means the home folder, for writing and reading alike.
TEST_F(EncryptTest, EmptyBaseFolderIsTheHomeFolder) {
  SetHomeFolderLookup([this]() -> assist::Result<std::string> { return dir_.path(); });
  auto s = EncryptWithAES("AKIDEXAMPLE", "ak", "");
  auto plain = DecryptWithAES(s.ok() ? *s : "", "ak", "");
  SetHomeFolderLookup([]() -> assist::Result<std::string> { return assist::Error::New("no home"); });
  auto failed = EncryptWithAES("AKIDEXAMPLE", "ak", "");
  SetHomeFolderLookup(nullptr);

  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_TRUE(testsupport::FileExists(File(kSaltFilePrefix, "ak")));
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(*plain, "AKIDEXAMPLE");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "no home");
}

// ---- staged component sets ----

bool Printable(const std::string& text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

TEST_F(EncryptTest, AStagedSetTakesEffectOnlyWhenPromoted) {
  auto old = EncryptWithAES("OLDSECRET", "sk", dir_.path());
  ASSERT_TRUE(old.ok());
  auto staged = StageEncryptWithAES("NEWSECRET", "sk", dir_.path());
  ASSERT_TRUE(staged.ok()) << staged.error().Text();
  EXPECT_EQ(*DecryptWithAES(*old, "sk", dir_.path()), "OLDSECRET");  // the old set is still in force
  {
    // Under the old set the new value does not decrypt (a wrong key can still
    // unpad cleanly now and then, but never to the new secret).
    auto early = DecryptWithAES(staged->stored, "sk", dir_.path());
    EXPECT_TRUE(!early.ok() || *early != "NEWSECRET");
  }
  EXPECT_TRUE(HasLeftovers("sk", dir_.path()));
  EXPECT_FALSE(HasLeftovers("s", dir_.path()));  // another key name's files are not its own

  ASSERT_FALSE(PromoteStaged(*staged));
  EXPECT_EQ(*DecryptWithAES(staged->stored, "sk", dir_.path()), "NEWSECRET");
  EXPECT_FALSE(HasLeftovers("sk", dir_.path()));
  EXPECT_EQ(Names(Folder()).size(), 3u);

  auto dropped = StageEncryptWithAES("DROPPED", "sk", dir_.path());
  ASSERT_TRUE(dropped.ok());
  DiscardStaged(*dropped);
  EXPECT_EQ(Names(Folder()).size(), 3u);
  EXPECT_EQ(*DecryptWithAES(staged->stored, "sk", dir_.path()), "NEWSECRET");
}

// A writer killed after its configuration file named the new value, with
// none or some of the staged files renamed: recovery finds the set that
// decrypts the value and completes it.
TEST_F(EncryptTest, RecoveryCompletesASetCutShortAtAnyRename) {
  const char* prefixes[] = {kIvFilePrefix, kKeyComponentFilePrefix, kSaltFilePrefix};
  for (int renamed = 0; renamed < 3; ++renamed) {
    ASSERT_TRUE(EncryptWithAES("OLDSECRET", "ak", dir_.path()).ok());
    auto other = StageEncryptWithAES("UNRELATED", "ak", dir_.path());  // a stale set of another run
    ASSERT_TRUE(other.ok());
    auto staged = StageEncryptWithAES("NEWSECRET", "ak", dir_.path());
    ASSERT_TRUE(staged.ok());
    for (int i = 0; i < renamed; ++i) {
      const std::string target = File(prefixes[i], "ak");
      ASSERT_EQ(rename(detail::stagedPath(target, staged->tag).c_str(), target.c_str()), 0);
    }
    auto plain = RecoverStaged(staged->stored, "ak", dir_.path(), Printable);
    ASSERT_TRUE(plain.ok()) << renamed << ": " << plain.error().Text();
    EXPECT_EQ(*plain, "NEWSECRET");
    EXPECT_EQ(*DecryptWithAES(staged->stored, "ak", dir_.path()), "NEWSECRET") << renamed;
    EXPECT_TRUE(HasLeftovers("ak", dir_.path()));  // the unrelated set is left for the caller
    RemoveLeftovers("ak", dir_.path());
    EXPECT_FALSE(HasLeftovers("ak", dir_.path()));
    EXPECT_EQ(*DecryptWithAES(staged->stored, "ak", dir_.path()), "NEWSECRET");
  }
  // Nothing staged fits a value no set encrypted.
  EXPECT_FALSE(RecoverStaged(kFixedStored, "ak", dir_.path(), Printable).ok());
}

}  // namespace
}  // namespace encrypt
