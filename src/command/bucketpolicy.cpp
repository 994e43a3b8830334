/*
 * Gets, puts or deletes the policy of a bucket, on the v2 or the v3 client as fixed when the
 * command is built. action() checks the URL, the method and the payer, runs one operation and
 * prints the error it returns, so the operations themselves do not print their failures. A fetched
 * policy must pass through JsonIndenter before it reaches the console or a file. A policy to be
 * put is sent as it stands in the local file, with no JSON check on this side.
 */
#include "command/bucketpolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "assist/files.h"
#include "assist/gofmt.h"
#include "assist/io.h"
#include "assist/log.h"
#include "assist/strings.h"
#include "command/base_v3.h"
#include "command/client.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/value_map.h"
#include "engine/console.h"
#include "zek/client.h"
#include "zekv3/client.h"

namespace command {

using engine::doLogError;
using engine::Question;

using assist::Error;
using assist::InvalidArgsError;

// ---- JSON re-indentation ---------------------------------------------------

namespace {

// A recursive-descent reader that copies each token as it stands and lays
// the structure out anew. Nesting is bounded so that a hostile reply cannot
// exhaust the stack.
class JsonIndenter {
 public:
  // Holds a view and no copy, so the text must outlive run(). An object serves a single run: the
  // position is not reset and the output is moved out.
  explicit JsonIndenter(std::string_view text) : in_(text) {}

  assist::Result<std::string> run() {
    skipSpace();
    if (!value(0)) return fault();
    skipSpace();
    // Anything but white space after the first value is refused. With "{} x" the value ends at 2,
    // the space is skipped and the error names offset 3.
    if (pos_ != in_.size()) {
      why_ = "invalid character after top-level value";
      return fault();
    }
    return std::move(out_);
  }

 private:
  static constexpr int kMaxDepth = 1000;

  assist::Error fault() const {
    // The offset is the zero-based position where reading stopped, which can lie past the start of
    // the faulty token.
    return assist::Error::New(assist::Sprintf(
        "%s at offset %d", why_.empty() ? "unexpected end of JSON input" : why_, static_cast<int64_t>(pos_)));
  }
  bool fail(const char* why) {
    // The first reason is kept, so the innermost failure is the one reported while the callers
    // unwind. Returning false lets a reader write `return fail(...)`.
    if (why_.empty()) why_ = why;
    return false;
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  // The zero at the end of input equals no JSON token, so callers can compare the result without a
  // bounds check of their own.
  char peek() const { return atEnd() ? '\0' : in_[pos_]; }
  void skipSpace() {
    while (!atEnd() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }
  void newline(int depth) {
    out_ += '\n';
    // Four spaces a level: depth 2 starts its line with eight.
    out_.append(static_cast<size_t>(depth) * 4, ' ');
  }

  bool value(int depth) {
    // Depth counts the containers around a value, with 0 at the top. A value inside 1000
    // containers is still read; one inside 1001 is refused.
    if (depth > kMaxDepth) return fail("exceeded max depth");
    if (atEnd()) return fail("unexpected end of JSON input");
    const char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view word : {"true", "false", "null"}) {
      // Only the word itself is compared, and substr() clips at the end of input. For "truex" this
      // accepts "true" and leaves the "x" to be refused by whoever reads on.
      if (in_.substr(pos_, word.size()) == word) {
        out_ += word;
        pos_ += word.size();
        return true;
      }
    }
    return fail("invalid character looking for beginning of value");
  }

  bool object(int depth) {
    return members(depth, '{', '}', "invalid character after object key:value pair", [this, depth] {
      skipSpace();
      // This also catches a trailing comma: after "{"a":1," the next member begins at "}" and
      // fails. In an array the same slip fails in value().
      if (peek() != '"') return fail("invalid character looking for beginning of object key string");
      if (!string()) return false;
      skipSpace();
      if (peek() != ':') return fail("invalid character after object key");
      ++pos_;
      // One space follows the colon whatever spacing the input had, since the white space around
      // it was skipped and not copied.
      out_ += ": ";
      skipSpace();
      return value(depth + 1);
    });
  }

  bool array(int depth) {
    return members(depth, '[', ']', "invalid character after array element",
                   [this, depth] { return value(depth + 1); });
  }

  // The members of an object or an array between `open` and `close`, each
  // on a line of its own; `member` reads one.
  template <class Member>
  bool members(int depth, char open, char close, const char* afterMember, const Member& member) {
    // The caller has already seen `open` at this position, so it is stepped over without a test.
    ++pos_;
    out_ += open;
    skipSpace();
    // An empty container stays on one line as "{}" or "[]", even if the input had white space
    // between the brackets.
    if (peek() == close) {
      ++pos_;
      out_ += close;
      return true;
    }
    while (true) {
      newline(depth + 1);
      if (!member()) return false;
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        out_ += ',';
        // value() does not skip leading white space, so this must happen before the next member is
        // read.
        skipSpace();
        continue;
      }
      if (peek() == close) {
        ++pos_;
        // The closing bracket goes back to the depth of its opener. At the top level "[1,2]"
        // becomes four lines: "[", then "1," and "2" indented by four spaces, then "]".
        newline(depth);
        out_ += close;
        return true;
      }
      return fail(afterMember);
    }
  }

  static bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool string() {
    // The position is on the opening quote. The string is copied from there through the closing
    // quote with its escapes untouched, so nothing is decoded or encoded again.
    const size_t start = pos_++;
    while (!atEnd()) {
      // Unsigned, because bytes of multi-byte characters could be negative as plain char and would
      // then fail the control character test below.
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        out_.append(in_.substr(start, pos_ - start));
        return true;
      }
      if (c < 0x20) return fail("invalid character in string literal");
      if (c == '\\') {
        ++pos_;
        // A backslash as the last byte leaves the loop and is reported as an unexpected end of
        // input.
        if (atEnd()) break;
        const char e = in_[pos_];
        if (e == 'u') {
          // The position is on the "u", so the four digits lie at +1 to +4. After the check it
          // moves to the last digit, and the common step at the end of the loop passes it.
          for (int i = 1; i <= 4; ++i) {
            if (pos_ + i >= in_.size() || !isHex(in_[pos_ + i]))
              return fail("invalid character in \\u escape");
          }
          pos_ += 4;
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          // strchr() also matches the terminating zero of its list, which is why the condition
          // tests for a zero byte separately.
          return fail("invalid character in string escape code");
        }
      }
      ++pos_;
    }
    return fail("unexpected end of JSON input");
  }

  bool digits() {
    const size_t from = pos_;
    while (!atEnd() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    // False when there was no digit, which is how number() refuses "-", "1." and "1e".
    return pos_ > from;
  }

  bool number() {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone. Of "012" just the "0" is read, and the "1" is refused by the
    // caller as an invalid character after the value.
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("invalid character in numeric literal");
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return fail("invalid character after decimal point in numeric literal");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return fail("invalid character in exponent of numeric literal");
    }
    // The number is copied as text and not converted, so its size, precision and spelling survive.
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  std::string why_;
};

}  // namespace

assist::Result<std::string> indentJson(std::string_view text) {
  return JsonIndenter(text).run();
}

std::string jsonForConsole(std::string_view json) {
  return engine::escapeConsoleJson(json);
}

// ---- The command -------------------------------------------------------------

namespace {

assist::Result<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return assist::MakeOsError("open", path, errno);
  std::string out;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A read interrupted by a signal before any data arrived is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close(), which may change errno.
      Error err = assist::MakeOsError("read", path, errno);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  // The content has been read in full by now, so a failed close is logged and does not fail the
  // read.
  if (::close(fd) != 0) {
    assist::DoLog(assist::Level::ERROR, "Close file [%s] failed, %s", path, std::strerror(errno));
  }
  return out;
}

// The words of an answer, split at white space.
std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class BucketPolicyCommand : public DefaultCommand {
 public:
  explicit BucketPolicyCommand(bool newVersion) : newVersion_(newVersion) {
    key = "bucketpolicy";
    usage = std::string("cloud_url [options...]");
    description = "";
    // define() and help() both use `globals_`, so the feature tables are filled here, after the
    // key they are looked up by.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    flagSet->String("method", &method_, "");
    flagSet->String("localfile", &localfile_, "");
    definePayer(*flagSet, *this, globals_);
  }

  bool additionalValidate(const std::string& cloudUrl) const override {
    return isBucketOnlyCloudUrl(cloudUrl);
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf("get, put or delete bucket policy"));
    printf("");
    printer.Printf("Syntax:");
    printf("%2s%s", "",
           std::string("zektool bucketpolicy zek://bucket -method=xxx [-localfile=xxx] [-config=xxx]") +
               commonSyntaxTail(globals_));
    printf("");
    printer.Printf("Options:");
    printOptionEntry(printer, "-method=xxx",
                     "the operation you want to do,possible values are [get, put, delete]");
    printOptionEntry(
        printer, "-localfile=xxx",
        "the policy json file which you want to get or put, only support when method is get or put");
    commandCommonHelp(printer, globals_);
    commandRequestPayerHelp(printer, globals_);
  }

  Error action() override {
    auto [cloudUrl, err] = prepareCloudUrl();
    if (err) {
      printf("Error: %s", err.Text());
      return InvalidArgsError;
    }
    printStart();
    const auto& methods = bucketPolicyMethodMap();
    bool valid = methods.count(method_) > 0;
    // A wrong method gets this line and the general one below; a missing method gets just the
    // general one.
    if (!valid && !method_.empty()) {
      printf("Error: Invalid method [%s], possible values are:[%s][%s][%s]", method_, "put", "get", "delete");
    }
    // The payer is checked only once the method is valid, so a wrong method ends the check first.
    if (valid) valid = getRequestPayerType(payer).ok;
    if (!valid) {
      printf("Error: Invalid args, please refer to help doc");
      return InvalidArgsError;
    }
    const std::string bucket = cloudUrl.substr(sizeof(kCloudUrlScheme) - 1);
    Error result;
    if (method_ == "get") {
      result = getPolicy(bucket);
    } else if (method_ == "put") {
      result = putPolicy(bucket);
    } else {
      // Every accepted method other than "get" and "put" lands here. A word added to
      // bucketPolicyMethodMap() needs a branch of its own above, or it would delete the policy.
      result = deletePolicy(bucket);
    }
    if (result) printErr(result);
    return result;
  }

 private:
  void printErr(const Error& err) const { printErrorOn(newVersion_, err); }
  void logErr(const Error& err, const std::string& message) const {
    if (newVersion_) {
      // Writes to the tool log and not to the console, because the error that the operation
      // returns is printed by action().
      doLogErrorNew(err, assist::Level::ERROR, message);
    } else {
      doLogError(err, assist::Level::ERROR, message);
    }
  }

  // The stored policy and the request id of the reply.
  struct Fetched {
    std::string policy;
    std::string requestId;
  };
  assist::Result<Fetched> fetch(const std::string& bucket) const {
    if (newVersion_) {
      zekv3::ZekClient client = zekClientV3();
      if (!client) return Error::New("the storage client is not initialised");
      auto out = client.GetBucketPolicy(bucket, payerExtensions(payer));
      if (!out.ok()) return out.error();
      return Fetched{out->Policy, out->RequestId};
    }
    auto client = getMainClient();
    // Both the pointer and the client it holds are tested before use.
    if (!client || !*client) return Error::New("the storage client is not initialised");
    std::vector<zek::extensionOptions> options;
    // On the v2 line, get and delete carry the payer as a header option, while put has an input
    // field for it.
    if (!payer.empty()) options.push_back(zek::setHeaderPrefix("request-payer", payer));
    auto out = client->GetBucketPolicy(bucket, options);
    if (!out.ok()) return out.error();
    return Fetched{out->Policy, out->RequestId};
  }

  Error getPolicy(const std::string& bucket) {
    auto fetched = fetch(bucket);
    if (!fetched.ok()) return fetched.error();
    // The policy is checked before anything is written: an invalid text
    // leaves a named file as it was.
    auto indented = indentJson(fetched->policy);
    if (!indented.ok()) {
      Error err = Error::New(assist::Sprintf("The policy of the bucket [%s] is not valid JSON, %s", bucket,
                                             indented.error().Text()));
      assist::DoLog(assist::Level::ERROR, "Get bucketPolicy of [%s] failed, %s", bucket, err.Text());
      return err;
    }
    if (localfile_.empty()) {
      // Just the console copy is escaped; a file receives the indented text as it is.
      writeStdout(jsonForConsole(*indented));
      printf("\n Get bucketPolicy succeed, requestId is [%s]", fetched->requestId);
      return Error();
    }
    struct stat info {};
    // lstat() looks at the link itself, so a link whose target is missing also counts as existing
    // and the question is asked.
    if (::lstat(localfile_.c_str(), &info) == 0) {
      auto answer = getUserInput(
          Question("output file already exist, are you sure overwrite \"%s\"(y or N)? ", localfile_));
      // No readable answer is treated like a refusal: nothing is written and the command ends
      // without an error.
      if (!answer.ok()) return Error();
      const auto words = wordsOf(*answer);
      // Exactly one word is expected, in any letter case. "Y" and "YES" overwrite; an empty answer
      // or "yes please" leaves the file alone.
      if (words.size() != 1) return Error();
      const std::string word = assist::ToLower(words[0]);
      if (word != "y" && word != "yes") return Error();
    }
    assist::WriteOptions options;
    // Read and write for the owner and no access for anyone else.
    options.mode = 0600;
    options.followLinks = true;
    if (Error err = assist::WriteFileAtomic(localfile_, *indented, options)) {
      assist::DoLog(assist::Level::ERROR, "open file [%s] failed, %s", localfile_, err.Text());
      return err;
    }
    printf("Export bucketPolicy to [%s] succeed, requestId is [%s]", localfile_, fetched->requestId);
    return Error();
  }

  Error putPolicy(const std::string& bucket) {
    if (localfile_.empty()) return Error::New("localFile should be set");
    struct stat info {};
    // stat() follows links, so a link to a file is accepted and a link to a directory is caught by
    // the test below.
    if (::stat(localfile_.c_str(), &info) != 0) {
      // The system's reason goes to the log; the returned error, which the console shows, names
      // just the file. errno is read first, before another call can change it.
      logErr(assist::MakeOsError("stat", localfile_, errno), "stat file failed");
      return Error::New(assist::Sprintf("stat file [%s] failed", localfile_));
    }
    if (S_ISDIR(info.st_mode)) {
      return Error::New(assist::Sprintf("%s is a directory, localFile must be a exist file", localfile_));
    }
    // Refused before a client is asked for, so an empty file does not lead to a request.
    if (info.st_size == 0) return Error::New(assist::Sprintf("%s is a empty file", localfile_));
    auto content = readWholeFile(localfile_);
    if (!content.ok()) return content.error();
    std::string requestId;
    if (newVersion_) {
      zekv3::ZekClient client = zekClientV3();
      if (!client) return Error::New("the storage client is not initialised");
      zekv3::SetBucketPolicyInput input;
      input.Bucket = bucket;
      // The bytes go out as read, without being indented or parsed; whether they form a valid
      // policy is left to the service.
      input.Policy = *content;
      auto out = client.SetBucketPolicy(input, payerExtensions(payer));
      if (!out.ok()) return out.error();
      requestId = out->RequestId;
    } else {
      auto client = getMainClient();
      if (!client || !*client) return Error::New("the storage client is not initialised");
      zek::SetBucketPolicyInput input;
      input.Bucket = bucket;
      input.Policy = *content;
      input.RequestPayer = payer;
      auto out = client->SetBucketPolicy(input);
      if (!out.ok()) return out.error();
      requestId = out->RequestId;
    }
    printf("Put bucketPolicy succeed, requestId is [%s]", requestId);
    return Error();
  }

  Error deletePolicy(const std::string& bucket) {
    std::string requestId;
    if (newVersion_) {
      zekv3::ZekClient client = zekClientV3();
      if (!client) return Error::New("the storage client is not initialised");
      auto out = client.DeleteBucketPolicy(bucket, payerExtensions(payer));
      if (!out.ok()) return out.error();
      requestId = out->RequestId;
    } else {
      auto client = getMainClient();
      if (!client || !*client) return Error::New("the storage client is not initialised");
      std::vector<zek::extensionOptions> options;
      if (!payer.empty()) options.push_back(zek::setHeaderPrefix("request-payer", payer));
      auto out = client->DeleteBucketPolicy(bucket, options);
      if (!out.ok()) return out.error();
      requestId = out->RequestId;
    }
    printf("Delete bucketPolicy succeed, requestId is [%s]", requestId);
    return Error();
  }

  // Chooses the client and the form of the error output for each operation; nothing changes it
  // after construction.
  bool newVersion_;
  FeatureMap constraints_;
  FeatureMap globals_;
  std::string method_;
  std::string localfile_;
};

}  // namespace

std::shared_ptr<Command> initBucketPolicyCommand() {
  // Both factories build the same class; the flag alone selects the v2 line here and the v3 line
  // below.
  return std::make_shared<BucketPolicyCommand>(false);
}

std::shared_ptr<Command> initBucketPolicyCommandNew() {
  return std::make_shared<BucketPolicyCommand>(true);
}

}  // namespace command
