/*
 * Checks the configuration store against real files in a temporary folder: creating, completing,
 * loading and rewriting the key=value file, and keeping its credentials encrypted. Tests write the
 * file as raw text, call the store, then compare both the loaded map and the bytes left on disk,
 * because a load may itself rewrite the file. The path in use is state of the store rather than an
 * argument, so the fixture opens it before a test and resets it afterwards. Encrypted credentials
 * also depend on key components kept in the same folder, which several tests replace, block or
 * leave half staged.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "assist/strings.h"
#include "command/config_file.h"
#include "command/test_util.h"
#include "encrypt/aes.h"
#include "encrypt/encrypt.h"
#include "support/sandbox.h"

namespace command {

using assist::Error;
namespace {

using assist::Result;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

class ConfigFileTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / ".zektoolconfig";
    // An Error is true when it holds a failure, so ASSERT_FALSE means success here and below. A
    // fatal failure in SetUp keeps the test body from running against a store that is not open.
    ASSERT_FALSE(openConfigStore(path_));
  }
  // Runs before dir_ is destroyed and also undoes the path changes some tests make, so the next
  // test does not inherit a path into a deleted folder.
  void TearDown() override { resetConfigStore(); }

  // Takes the text before the first '=' of each line, untrimmed and in file order. Empty pieces
  // are skipped, since the final line end yields one; a line without '=' would come back whole.
  std::vector<std::string> keysOfFile() const {
    std::vector<std::string> keys;
    for (const auto& line : assist::Split(ReadFile(path_), "\n")) {
      if (!line.empty()) keys.push_back(line.substr(0, line.find('=')));
    }
    return keys;
  }

  // Holds the key components as well as the file. Each test gets its own fixture object, so
  // credentials encrypted in one test cannot affect another.
  TempDir dir_;
  std::string path_;
};

TEST_F(ConfigFileTest, StartupCreatesTheFileWithEveryKeyInOrder) {
  ASSERT_FALSE(InitConfigFile(GetDefaultConfig(), true));
  EXPECT_TRUE(isNewConfigFile());
  // Compares order as well as content, duplicates included, so a key written twice or out of place
  // fails.
  EXPECT_EQ(keysOfFile(), configKeyOrder());
  EXPECT_EQ(configKeyOrder().size(), 47u);
  const std::string text = ReadFile(path_);
  EXPECT_NE(text.find("\nendpoint=http://your-endpoint\n"), std::string::npos - 1);
  // The first line has no line end before it, so it is compared as a prefix: 29 characters and the
  // line end make 30.
  EXPECT_EQ(text.substr(0, 30), "endpoint=http://your-endpoint\n");
  EXPECT_NE(text.find("\nak=*** Provide your Access Key ***\n"), std::string::npos);
  EXPECT_NE(text.find("\ndefaultBigfileThreshold=52428800\n"), std::string::npos);
  EXPECT_NE(text.find("\nabortHttpStatusForResumableTasks=401,403,404,405,409\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits. The file can hold credentials, so only its owner may read
  // or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFileTest, StartupLeavesACompleteFileUntouched) {
  // The comment, the blank line, the unknown key and the CR must all survive: with no key missing
  // there is no reason to rewrite, so not even line ends are normalised.
  std::string text = "# my settings\n\nunknownKey = kept\r\n";
  for (const auto& key : configKeyOrder()) text += key + "=" + GetDefaultConfig().at(key) + "\n";
  text += "helpLanguage=chinese";  // a later duplicate and no final line end
  WriteFile(path_, text);
  ASSERT_FALSE(InitConfigFile(GetDefaultConfig(), true));
  EXPECT_FALSE(isNewConfigFile());
  EXPECT_EQ(ReadFile(path_), text);
}

TEST_F(ConfigFileTest, StartupAppendsOnlyTheMissingKeys) {
  WriteFile(path_, "# comment\nmaxRetryCount = 9\r\nendpoint=http://e\n");
  ASSERT_FALSE(InitConfigFile(GetDefaultConfig(), true));
  const auto lines = assist::Split(ReadFile(path_), "\n");
  EXPECT_EQ(lines[0], "# comment");
  EXPECT_EQ(lines[1], "maxRetryCount = 9");  // kept as it was (line end normalised)
  EXPECT_EQ(lines[2], "endpoint=http://e");
  EXPECT_EQ(lines[3], "ak=*** Provide your Access Key ***");
  // Of the 47 listed keys the file already has maxRetryCount and endpoint, which leaves 45 to
  // append after its 3 lines.
  EXPECT_EQ(lines.size(), 3 + 45 + 1u);  // 45 appended keys and the final empty piece
}

TEST_F(ConfigFileTest, MalformedLinesStopCompletionAndLoading) {
  // An empty key, a line with no '=', and a key that is empty once trimmed.
  for (const char* bad : {"=value", "novalue", "  = x"}) {
    const std::string text = std::string("endpoint=x\n") + bad + "\n";
    WriteFile(path_, text);
    const std::string want = "Configuration file [" + path_ + "] is not well-formed";
    EXPECT_EQ(InitConfigFile(GetDefaultConfig(), true).Text(), want) << bad;
    EXPECT_EQ(readConfigFile().error().Text(), want) << bad;
    // The valid first line does not lead to a partial completion: a malformed file keeps its
    // bytes.
    EXPECT_EQ(ReadFile(path_), text);
  }
}

TEST_F(ConfigFileTest, LoadingTrimsSplitsAtTheFirstEqualsAndLetsTheLaterLineWin) {
  // Only the first '=' separates, so the proxy password p=w stays whole while the blanks around
  // key and value go. An empty value counts as set and is not replaced by a default, unlike an
  // absent key.
  WriteFile(path_,
            "proxyUrl = http://u:p=w@h \r\nmaxRetryCount=1\nmaxRetryCount=2\nhelpLanguage=\nextra=1\n"
            "#ak=commented\n");
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->at("proxyUrl"), "http://u:p=w@h");
  EXPECT_EQ(loaded->at("maxRetryCount"), "2");
  EXPECT_EQ(loaded->at("helpLanguage"), "");
  EXPECT_EQ(loaded->at("extra"), "1");
  EXPECT_EQ(loaded->at("ak"), kAkPlaceholder);                          // default filled in
  EXPECT_EQ(loaded->at("socketTimeout"), "310");                        // default filled in
  EXPECT_EQ(ReadFile(path_).find("socketTimeout"), std::string::npos);  // the file is not completed
}

TEST_F(ConfigFileTest, PlainCredentialsAreUsedAndRewrittenEncryptedInPlace) {
  const std::string text = "# head\nendpoint=http://e\nak=PLAINACCESSKEY\nsk = plain secret \nother=1\n";
  WriteFile(path_, text);
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->at("ak"), "PLAINACCESSKEY");
  EXPECT_EQ(loaded->at("sk"), "plain secret");
  const std::string after = ReadFile(path_);
  EXPECT_EQ(after.find("PLAINACCESSKEY"), std::string::npos);
  EXPECT_EQ(after.find("plain secret"), std::string::npos);
  const auto lines = assist::Split(after, "\n");
  // Stops the test before the indexed reads below could run past the end.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "# head");
  EXPECT_EQ(lines[1], "endpoint=http://e");
  EXPECT_TRUE(assist::HasPrefix(lines[2], "ak="));
  // The blanks of "sk = plain secret " are gone: a rewritten line takes the plain key=value form,
  // while the lines around it keep their text and place.
  EXPECT_TRUE(assist::HasPrefix(lines[3], "sk="));
  EXPECT_EQ(lines[4], "other=1");
  EXPECT_FALSE(isNewConfigFile());

  // The next load decrypts the stored form and rewrites nothing.
  auto again = readConfigFile();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->at("ak"), "PLAINACCESSKEY");
  EXPECT_EQ(again->at("sk"), "plain secret");
  EXPECT_EQ(ReadFile(path_), after);
}

TEST_F(ConfigFileTest, OlderEncryptedFormMigratesToTheCurrentForm) {
  auto legacy = encrypt::AesEncrypt("LEGACYKEY", encrypt::LegacyKey(), encrypt::LegacyIv());
  ASSERT_TRUE(legacy.ok());
  WriteFile(path_, "ak=" + *legacy + "\n");
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->at("ak"), "LEGACYKEY");
  // Cuts the 3 characters of "ak=" from the front and the line end from the back, hence size minus
  // 4, leaving only the stored value.
  const std::string stored = ReadFile(path_).substr(3, ReadFile(path_).size() - 4);
  EXPECT_NE(stored, *legacy);
  // Decrypting directly with the key name and folder proves the new form, where a load would also
  // accept the older one.
  auto current = encrypt::DecryptWithAES(stored, "ak", dir_.path());
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, "LEGACYKEY");
}

// Neither the placeholder nor an empty value is a credential, so a load encrypts nothing and the
// file stays byte for byte the same.
TEST_F(ConfigFileTest, PlaceholdersAndEmptyValues) {
  WriteFile(path_, std::string("ak=") + kAkPlaceholder + "\nsk=\ntoken=\n");
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->at("ak"), kAkPlaceholder);
  EXPECT_EQ(loaded->at("sk"), "");
  EXPECT_EQ(ReadFile(path_), std::string("ak=") + kAkPlaceholder + "\nsk=\ntoken=\n");
}

TEST_F(ConfigFileTest, AnUndecryptableCredentialIsTakenAsPlainTextWithAWarning) {
  auto stored = encrypt::EncryptWithAES("REALSECRET", "sk", dir_.path());
  ASSERT_TRUE(stored.ok());
  // A later encryption for the same key name replaces the key components.
  ASSERT_TRUE(encrypt::EncryptWithAES("OTHER", "sk", dir_.path()).ok());
  // A plain secret that looks like Base64 of whole blocks is no different.
  const std::string hex(64, 'a');
  // The 64 letters are valid Base64 for 48 bytes, three whole AES blocks, so their shape cannot
  // tell them from an encrypted value; only the failed decryption does.
  WriteFile(path_, "sk=" + *stored + "\nak=" + hex + "\n");
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // The user gets the undecryptable text itself as the secret, not REALSECRET, which is why a
  // warning has to go with it.
  EXPECT_EQ(loaded->at("sk"), *stored);
  EXPECT_EQ(loaded->at("ak"), hex);
  const auto warnings = takeConfigWarnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("[sk]"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("[ak]"), std::string::npos) << warnings[1];
  // Stored encrypted now: the next load decrypts both without a warning.
  EXPECT_EQ(ReadFile(path_).find(hex), std::string::npos);
  auto again = readConfigFile();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("sk"), *stored);
  EXPECT_EQ(again->at("ak"), hex);
  // Also shows that the two warnings taken above are not reported a second time.
  EXPECT_TRUE(takeConfigWarnings().empty());
}

TEST_F(ConfigFileTest, APlainTokenThatLooksLikeBase64MigratesWhenItHasNoComponents) {
  // 24 characters with two '=' of padding decode to 16 bytes, exactly one AES block, so length
  // alone does not rule out an encrypted value.
  const std::string token = "QUJDREVGR0hJSktMTU5PUA==";  // 16 bytes once decoded
  WriteFile(path_, "token=" + token + "\n");
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->at("token"), token);
  EXPECT_EQ(ReadFile(path_).find(token), std::string::npos);
}

// Only the last line counts for a load, but encrypting that one alone would leave the earlier
// secret readable in the file.
TEST_F(ConfigFileTest, EveryLineOfADuplicatedCredentialIsRewritten) {
  WriteFile(path_, "sk=first\nsk=second\n");
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->at("sk"), "second");
  const std::string after = ReadFile(path_);
  EXPECT_EQ(after.find("first"), std::string::npos);
  EXPECT_EQ(after.find("second"), std::string::npos);
  auto again = readConfigFile();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("sk"), "second");
}

TEST_F(ConfigFileTest, RewriteReplacesValuesAndAppendsMissingListedKeysOnly) {
  WriteFile(path_, "endpoint=old\nendpoint=older\n");
  // With false the given values replace those in the file, on both endpoint lines. Of the absent
  // keys only token is appended: notListed is not in the key order, and listed keys that were not
  // given are not filled in.
  ASSERT_FALSE(InitConfigFile({{"endpoint", "new"}, {"token", "t"}, {"notListed", "x"}}, false));
  EXPECT_EQ(ReadFile(path_), "endpoint=new\nendpoint=new\ntoken=t\n");
}

// The write fails half-way (a file size limit of 4 bytes, which binds root
// too): the error comes back and neither the file nor a temporary is left.
TEST_F(ConfigFileTest, AFailedWriteIsReportedAndLeavesNoFile) {
  // A folder of its own, so the emptiness check at the end sees only what this write leaves
  // behind.
  TempDir folder;
  setCurrentConfigPath(folder / "limited.cfg");
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit tiny = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again afterwards.
  tiny.rlim_cur = 4;
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error the store can return.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &tiny));
  const assist::Error err = InitConfigFile({{"endpoint", "a value longer than four bytes"}}, false);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  // Checked only once limit and handler are restored, because the limit binds every file this
  // process writes, not just the configuration.
  EXPECT_TRUE(err);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(ConfigFileTest, AFolderInPlaceOfTheFileIsRefused) {
  setCurrentConfigPath(dir_.path());
  EXPECT_EQ(InitConfigFile(GetDefaultConfig(), true).Text(),
            "Error: The specified configuration file url [" + dir_.path() + "] is a folder, not a file");
}

TEST_F(ConfigFileTest, AMissingCustomFileIsNotCreatedByLoading) {
  setCurrentConfigPath(dir_ / "missing.cfg");
  auto loaded = readConfigFile();
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().Text().find("No such file or directory"), std::string::npos)
      << loaded.error().Text();
  EXPECT_FALSE(testsupport::FileExists(dir_ / "missing.cfg"));
}

TEST_F(ConfigFileTest, AFolderThatCannotBeCreatedIsReported) {
  // A regular file where a parent folder is needed makes creating the folder fail for root too,
  // which a permission bit would not.
  WriteFile(dir_ / "plain", "x");
  const std::string path = dir_ / "plain/sub/.zektoolconfig";
  setCurrentConfigPath(path);
  const Error err = InitConfigFile(GetDefaultConfig(), true);
  EXPECT_TRUE(assist::HasPrefix(err.Text(), "Error: Cannot create parent folder for [" + path + "], "))
      << err.Text();
  EXPECT_TRUE(storeConfigValues({{"endpoint", "http://e"}}));
}

// The key components cannot be saved (a file stands where their folder
// goes): `config` fails and changes nothing; a load still uses a plain key and
// only warns that the encrypted write-back failed.
TEST_F(ConfigFileTest, AFailedEncryptedWriteBackChangesNothing) {
  WriteFile(dir_ / ".zektoolAppData", "not a folder");
  const std::string text = "endpoint=http://old\nak=PLAINAK\n";
  WriteFile(path_, text);
  // The endpoint needs no encryption, yet it must not be stored either: one failing credential
  // refuses the whole set of values.
  const Error err = storeConfigValues({{"endpoint", "http://new"}, {"sk", "NEWSK"}});
  EXPECT_NE(err.Text().find("is a file, not a folder"), std::string::npos) << err.Text();
  EXPECT_EQ(ReadFile(path_), text);

  // Filled inside the captured call and read after it, so the console output and the result of the
  // same load can both be checked.
  std::optional<Result<ConfigMap>> loaded;
  const std::string out = Captured([&] { loaded.emplace(readConfigFile()); });
  ASSERT_TRUE(loaded && loaded->ok()) << (loaded ? loaded->error().Text() : "not read");
  EXPECT_EQ((*loaded)->at("ak"), "PLAINAK");
  EXPECT_TRUE(assist::HasPrefix(out, "Warn: Try to write config file failed, ")) << out;
  EXPECT_EQ(ReadFile(path_), text);
  // The pipeline's status is that of grep, and 1 means it matched no line.
  EXPECT_EQ(testsupport::Shell("ls -a '" + dir_.path() + "' | grep -q tmp"), 1);  // no temporary copy left
}

TEST_F(ConfigFileTest, StoredCredentialsAreEncryptedAndValuesWithLineBreaksRefused) {
  WriteFile(path_, "# head\nendpoint=http://old\n");
  ASSERT_FALSE(storeConfigValues({{"endpoint", "http://new"}, {"ak", "NEWAK"}, {"token", ""}}));
  const std::string after = ReadFile(path_);
  // endpoint changes in its place, while ak, absent before, goes after the existing lines.
  EXPECT_TRUE(assist::HasPrefix(after, "# head\nendpoint=http://new\nak=")) << after;
  EXPECT_EQ(after.find("NEWAK"), std::string::npos);
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->at("ak"), "NEWAK");
  EXPECT_EQ(loaded->at("token"), "");

  // Written as it is, the first value would add a utilLogPath line of its own to the file. A lone
  // CR and a value that is nothing but a line end are refused as well.
  for (const char* bad : {"http://x\nutilLogPath=/tmp/x", "a\rb", "\n"}) {
    const Error refused = storeConfigValues({{"endpoint", bad}});
    EXPECT_EQ(refused.Text(), "The value of [endpoint] must not contain a line break (CR or LF)");
    EXPECT_EQ(ReadFile(path_), after);
  }
}

// A run killed between the rewrite of the file and the promotion of its key
// components: the next load puts the staged set in force; one killed before
// the rewrite leaves a staged set the file does not name, which is removed.
TEST_F(ConfigFileTest, ALoadCompletesOrDropsWhatAKilledWriterStaged) {
  ASSERT_FALSE(storeConfigValues({{"ak", "OLDAK"}, {"sk", "OLDSK"}}));
  // Staging returns the text to store but leaves the components in force alone. Only the ak text
  // goes into the file below, so ak stands for a run killed after the rewrite and sk for one
  // killed before it.
  auto named = encrypt::StageEncryptWithAES("NEWAK", "ak", dir_.path());
  auto unnamed = encrypt::StageEncryptWithAES("NEWSK", "sk", dir_.path());
  ASSERT_TRUE(named.ok() && unnamed.ok());
  std::string text = ReadFile(path_);
  const size_t ak = text.find("ak=");
  // Replaces from "ak=" up to, but not including, the line end, so the other lines keep their
  // text.
  text.replace(ak, text.find('\n', ak) - ak, "ak=" + named->stored);
  WriteFile(path_, text);

  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->at("ak"), "NEWAK");
  EXPECT_EQ(loaded->at("sk"), "OLDSK");
  EXPECT_TRUE(takeConfigWarnings().empty());
  EXPECT_FALSE(encrypt::HasLeftovers("ak", dir_.path()));
  EXPECT_FALSE(encrypt::HasLeftovers("sk", dir_.path()));
  EXPECT_EQ(ReadFile(path_), text);  // nothing needed rewriting
}

TEST_F(ConfigFileTest, StaleCopiesAreRemovedAtStartUp) {
  ASSERT_FALSE(InitConfigFile(GetDefaultConfig(), true));
  // The copies of today's writers and those of earlier versions (two dots).
  WriteFile(dir_ / ".zektoolconfig.tmp-1-abc", "half");
  WriteFile(dir_ / "..zektoolconfig.tmp-1-abc", "half");
  // Shares the prefix .zektoolconfig but belongs to another configuration file, so matching by
  // that prefix alone would delete a neighbour's copy.
  WriteFile(dir_ / ".zektoolconfig2.tmp-1-abc", "not ours");
  WriteFile(dir_ / "..zektoolconfig2.tmp-1-abc", "not ours");
  // The file holds no value made with this staged set, so the clean-up has to drop it along with
  // the stale copies.
  ASSERT_TRUE(encrypt::StageEncryptWithAES("X", "token", dir_.path()).ok());
  removeStaleConfigFiles();
  EXPECT_FALSE(testsupport::FileExists(dir_ / ".zektoolconfig.tmp-1-abc"));
  EXPECT_FALSE(testsupport::FileExists(dir_ / "..zektoolconfig.tmp-1-abc"));
  EXPECT_TRUE(testsupport::FileExists(dir_ / ".zektoolconfig2.tmp-1-abc"));
  EXPECT_TRUE(testsupport::FileExists(dir_ / "..zektoolconfig2.tmp-1-abc"));
  EXPECT_FALSE(encrypt::HasLeftovers("token", dir_.path()));
}

TEST_F(ConfigFileTest, AnOversizedFileAndAByteOrderMark) {
  WriteFile(path_, std::string(kMaxConfigFileSize + 1, '#'));
  const std::string want = "The configuration file [" + path_ +
                           "] is larger than 1048576 bytes, it cannot be a configuration file";
  EXPECT_EQ(readConfigFile().error().Text(), want);
  EXPECT_EQ(InitConfigFile(GetDefaultConfig(), true).Text(), want);
  // One long comment line without a line end, so size is the only thing that could refuse it.
  WriteFile(path_, std::string(kMaxConfigFileSize, '#'));  // the limit itself is allowed
  EXPECT_TRUE(readConfigFile().ok());

  // If the mark were not skipped, it would become part of the first key and maxRetryCount would
  // keep its default.
  WriteFile(path_, "\xEF\xBB\xBFmaxRetryCount=9\n");
  auto loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->at("maxRetryCount"), "9");

  // A rewrite keeps the mark: without it, a first key that itself begins
  // with those bytes lost them and the next load found a line with no key.
  const std::string bom = "\xEF\xBB\xBF";
  // The first three bytes are the mark; the same bytes after it are a key of their own. On the
  // second line they belong to the key, since a mark counts only at the start of the file.
  WriteFile(path_, bom + bom + "=x\n" + bom + "maxRetryCount=9\n");
  ASSERT_TRUE(readConfigFile().ok());
  ASSERT_FALSE(InitConfigFile(GetDefaultConfig(), true));
  // Completion and storing are two separate ways to rewrite the file, so the mark has to survive
  // both in turn.
  ASSERT_FALSE(storeConfigValues({{"endpoint", "e"}}));
  const std::string text = ReadFile(path_);
  // rfind with position 0 can match only at the start, which makes this a prefix test: new keys
  // may follow, but the original bytes must come first.
  EXPECT_EQ(text.rfind(bom + bom + "=x\n" + bom + "maxRetryCount=9\n", 0), 0u) << text;
  loaded = readConfigFile();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->at(bom), "x");
  EXPECT_EQ(loaded->at(bom + "maxRetryCount"), "9");
  EXPECT_EQ(loaded->at("endpoint"), "e");
}

}  // namespace
}  // namespace command
