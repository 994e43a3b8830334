/*
 * Implements two commands that share only their base class. The cat command resolves a cloud URL,
 * fetches the object through one of two clients and leaves the same body and length behind, so the
 * size limit, the read loop and the output are common to both. The hash command resolves a local
 * path, follows a link if there is one, and prints the chosen digest. Both print their own
 * messages and return an error value that tells wrong usage from a failed run.
 */
#include "command/cat.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "assist/base64.h"
#include "assist/digest.h"
#include "assist/files.h"
#include "assist/log.h"
#include "command/base_v3.h"
#include "command/client.h"
#include "command/cloud_url.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/value_map.h"
#include "zek/client.h"
#include "zekv3/client.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::FileNotFoundError;
using assist::InvalidArgsError;

namespace {

constexpr int64_t kMaxCatSize = 10485760;  // 10 MiB

class CatCommand : public DefaultCommand {
 public:
  explicit CatCommand(bool newVersion) : newVersion_(newVersion) {
    key = "cat";
    usage = std::string("cloud_url");
    description = "view the content of a text object in a bucket";
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  // The payer option registered here fills the field that action() checks and then passes to the
  // request.
  void define() override { definePayer(*flagSet, *this, globals_); }

  // Everything the user typed is checked before a client is asked for, so wrong usage ends in
  // InvalidArgsError, and a missing client, a failed request or an oversized object ends in
  // ExecutedError.
  Error action() override {
    auto [cloudUrl, err] = prepareCloudUrl();
    if (err) {
      printErr(err);
      return InvalidArgsError;
    }
    const CloudUrlParts parts = splitCloudUrl(cloudUrl);
    if (parts.err) {
      printErr(parts.err);
      return InvalidArgsError;
    }
    if (parts.key.empty()) {
      printf("Error: The key is not specified");
      return InvalidArgsError;
    }
    if (!getRequestPayerType(payer).ok) return InvalidArgsError;

    // Both branches below fill these two, and nothing after them depends on the client except
    // through the shared body type.
    std::shared_ptr<wire::ResponseBody> body;
    int64_t length = 0;
    if (newVersion_) {
      zekv3::ZekClient client = zekClientV3();
      if (!client) return fail(Error::New("the storage client is not initialised"));
      zekv3::GetObjectInput input;
      input.Bucket = parts.bucket;
      input.Key = parts.key;
      // The v3 client takes the payer as a request extension, where the v2 input has a field for
      // it.
      auto output = client.GetObject(input, payerExtensions(payer));
      if (!output.ok()) return fail(output.error());
      body = output->Body;
      length = output->ContentLength;
    } else {
      auto client = getMainClient();
      if (!client) return fail(Error::New("the storage client is not initialised"));
      zek::GetObjectInput input;
      input.Bucket = parts.bucket;
      input.Key = parts.key;
      input.RequestPayer = payer;
      auto output = client->GetObject(input);
      if (!output.ok()) return fail(output.error());
      body = output->Body;
      length = output->ContentLength;
    }
    // Holds a reference to body and closes it on each return from here on, the early ones for size
    // and read errors included. A reply without a body is skipped.
    struct Closer {
      std::shared_ptr<wire::ResponseBody>& b;
      ~Closer() {
        if (b) b->Close();
      }
    } closer{body};
    // Refuses by the declared length before a byte is read. Exactly 10485760 passes, 10485761 does
    // not.
    if (length > kMaxCatSize) return tooLarge(length);
    // The limit holds for the bytes that arrive, whatever the reply's
    // length header said (or when it had none): one byte past it is enough
    // to refuse.
    std::string content;
    std::vector<char> buffer(64 * 1024);
    while (body) {
      // At the start room is 10485761 and the 64 KiB buffer sets the read size. Once 10485760
      // bytes are held room is 1, so a single further byte proves the object too large. It cannot
      // reach 0, because content past the limit returns below.
      const size_t room = static_cast<size_t>(kMaxCatSize + 1 - static_cast<int64_t>(content.size()));
      auto n = body->Read(buffer.data(), std::min(buffer.size(), room));
      if (!n.ok()) {
        printf("Error: Read content error, err:%s", n.error().Text());
        return ExecutedError;
      }
      if (*n == 0) break;
      content.append(buffer.data(), *n);
      if (static_cast<int64_t>(content.size()) > kMaxCatSize)
        return tooLarge(static_cast<int64_t>(content.size()));
    }
    // Written only after the whole body has arrived, so a read error halfway prints no part of the
    // object. The line end is added whatever the content ends with, and an empty object prints
    // just that.
    writeStdout(content + "\n");
    return Error();
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax:");
    printf("%2s%s", "",
           std::string("zektool cat zek://bucket/key [-config=xxx]") + commonSyntaxTail(globals_));
    printf("");
    printer.Printf("Options:");
    printf("");
    printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
    commandCommonHelp(printer, globals_);
    commandRequestPayerHelp(printer, globals_);
  }

 private:
  void printErr(const Error& err) const { printErrorOn(newVersion_, err); }
  Error fail(const Error& err) const {
    printErr(err);
    return ExecutedError;
  }
  // The size shown is the declared length when the header gave the refusal, otherwise the count of
  // bytes read so far, which is one past the limit.
  static Error tooLarge(int64_t size) {
    printf("Error: The file size [%d] is too large, the supported maximum size is 10MB", size);
    return ExecutedError;
  }

  bool newVersion_;
  FeatureMap constraints_;
  FeatureMap globals_;
};

// Prints the digest of one local file. Links are resolved first, and the path and file information
// of the target are used from then on.
class HashCommand : public DefaultCommand {
 public:
  HashCommand() {
    key = "hash";
    usage = std::string("file_url [options...]");
    description = "caculate the md5 or crc64 hash code of a local file";
    additional = true;
    keyOptions = false;  // a local file only
  }

  void define() override { flagSet->String("type", &algorithmType_, "md5"); }

  Error action() override {
    const std::vector<std::string> args = flagSet->Args();
    if (args.empty()) {
      printf("Error: Invalid args, please refer to help doc");
      return InvalidArgsError;
    }
    std::error_code ec;
    // The overload with an error code does not report failure by throwing; if the path cannot be
    // made absolute, the argument is used as typed.
    std::string path = std::filesystem::absolute(args[0], ec).string();
    if (ec) path = args[0];
    struct stat info {};
    // lstat does not follow links, so a link whose target is gone still gets past this check and
    // is reported by the resolving step below.
    if (::lstat(path.c_str(), &info) != 0) {
      printf("Error: %s", "lstat " + path + ": " + std::strerror(errno));
      return FileNotFoundError;
    }
    std::string target = path;
    if (S_ISLNK(info.st_mode)) {
      const assist::RealPath real = assist::GetRealPath(path);
      if (!real.ok() || !real.info) {
        printf("Error: %s", real.err ? real.err.Text() : std::string("No such file or directory"));
        return FileNotFoundError;
      }
      target = real.path;
      // Replacing info as well makes the folder test below look at the target: a link to a folder
      // is refused just like the folder itself.
      info = *real.info;
    }
    if (S_ISDIR(info.st_mode)) {
      printf("Error: The file url [%s] is a folder, not a valid file", path);
      return InvalidArgsError;
    }
    // Only what follows the file argument is handed over. This comes after the file tests, so a
    // missing file is reported before a wrong trailing option.
    if (Error err = checkArgs(std::vector<std::string>(args.begin() + 1, args.end()))) {
      printf("Error: %s", err.Text());
      return InvalidArgsError;
    }
    // The type is compared exactly, so "MD5" matches neither branch and reaches the message at the
    // end.
    if (algorithmType_ == "md5") {
      auto digest = assist::Md5File(target);
      if (!digest.ok()) {
        printf("Error: %s", digest.error().Text());
        return ExecutedError;
      }
      // The same 16 digest bytes are shown twice: as 32 hex digits and as 24 Base64 characters.
      printf("%-20s%s", "hex_md5:", assist::Hex(*digest));
      printf("%-20s%s", "base64_md5:", assist::Base64Encode(*digest));
      return Error();
    }
    if (algorithmType_ == "crc64") {
      auto crc = assist::Crc64File(target);
      if (!crc.ok()) {
        printf("Error: %s", crc.error().Text());
        return ExecutedError;
      }
      printf("%-20s%d", "crc64_ecma:", *crc);
      return Error();
    }
    printf("Error: Invalid type [%s], possible values are:[%s|%s]", algorithmType_, "md5", "crc64");
    return InvalidArgsError;
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax:");
    printf("%2s%s", "", "zektool hash file_url [-type=xxx]");
    printf("");
    printer.Printf("Options:");
    printf("");
    printOptionEntry(
        printer, "-type=xxx",
        "the encryption algorithm type, possible values are [md5|crc64], the default value is md5");
  }

 private:
  std::string algorithmType_;
};

}  // namespace

std::shared_ptr<Command> initCat() {
  return std::make_shared<CatCommand>(false);
}
std::shared_ptr<Command> initCatNew() {
  return std::make_shared<CatCommand>(true);
}
std::shared_ptr<Command> initHash() {
  return std::make_shared<HashCommand>();
}

}  // namespace command
