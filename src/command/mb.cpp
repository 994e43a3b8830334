/*
 * Runs a bucket creation from the parsed options to a printed and logged result. One command class
 * serves both client lines: newVersion_, fixed at construction, decides which options exist, which
 * value checks run and which client sends the request. action takes the bucket name from the URL,
 * puts the ACL, the storage class and the zone through their checks and hands the checked values
 * to create or createNew, so a bad value ends the run before either is called. Both report success
 * through created; createNew may then send a second request for the encryption.
 */
#include "command/mb.h"

#include <string>

#include "assist/log.h"
#include "command/base_v3.h"
#include "command/client.h"
#include "command/cloud_url.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/value_map.h"
#include "zek/client.h"
#include "zekv3/client.h"

namespace command {

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;

namespace {

// Printed by created after every successful creation, on both client lines. With a KMS key it
// therefore appears before the encryption request is sent.
constexpr char kNotice[] =
    "Notice: If the configured endpoint is a global domain name, you may need to wait serveral minutes "
    "before "
    "performing uploading operations on the created bucket. Therefore, configure the endpoint to a regional "
    "domain name if you want instant uploading operations on the bucket.";

class MbCommand : public DefaultCommand {
 public:
  explicit MbCommand(bool newVersion) : newVersion_(newVersion) {
    key = "mb";
    usage = std::string("cloud_url [options...]");
    description = "create a bucket with the specified parameters";
    // key must be set before this call, which looks the two feature maps up by it.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    BoolFlagSet(*flagSet, constraints_, &fs_, "fs", false);
    StringFlagSet(*flagSet, constraints_, &az_, "az", "");
    StringFlagSet(*flagSet, constraints_, &sc_, "sc", "");
    flagSet->String("acl", &acl_, "");
    flagSet->String("location", &location_, "");
    // holvid_ and kms_ are registered for the v3 line alone, because the v2 input built in create
    // has no use for them. On the v2 line both stay empty.
    if (newVersion_) {
      flagSet->String("holvid", &holvid_, "");
      flagSet->String("kms", &kms_, "");
    }
  }

  // Limits the command to URLs that name a bucket and no key. action relies on this when it takes
  // everything after the scheme as the bucket name.
  bool additionalValidate(const std::string& cloudUrl) const override {
    return isBucketOnlyCloudUrl(cloudUrl);
  }

  Error action() override {
    auto [cloudUrl, err] = prepareCloudUrl();
    if (err) {
      printErr(err);
      return InvalidArgsError;
    }
    printStart();
    const std::string bucket = cloudUrl.substr(sizeof(kCloudUrlScheme) - 1);
    // The three checks run in the order ACL, storage class, zone, and the first that fails ends
    // the run as invalid arguments. Later code uses the value of each check, not the raw option
    // text.
    const TypeCheck acl = newVersion_ ? getBucketAclTypeNew(acl_) : getBucketAclType(acl_);
    if (!acl.ok) return InvalidArgsError;
    const TypeCheck sc = newVersion_ ? getStorageClassTypeNew(sc_) : getStorageClassType(sc_);
    if (!sc.ok) return InvalidArgsError;
    const TypeCheck az = newVersion_ ? getAvailableZoneTypeNew(az_) : getAvailableZoneType(az_);
    if (!az.ok) return InvalidArgsError;
    return newVersion_ ? createNew(bucket, acl.value, sc.value, az.value)
                       : create(bucket, acl.value, sc.value, az.value);
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    // count is tested first because at throws for a missing name; a switch that is not in the map
    // counts as off.
    const bool keys = globals_.count("refreshAKSK") > 0 && globals_.at("refreshAKSK");
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax:");
    printf("%2s%s", "",
           "zektool mb zek://bucket [-acl=xxx] [-location=xxx]" +
               CommonSyntaxWithFeatureParams(constraints_,
                                             {{"fs", "-fs"}, {"az", "-az=xxx"}, {"sc", "-sc=xxx"}}) +
               " [-config=xxx]" + (keys ? " [-i=xxx] [-k=xxx] [-t=xxx] [-e=xxx]" : ""));
    printf("");
    printer.Printf("Options:");
    PrintfWithFeatureParams(printer, "-fs", "create a bucket that supports POSIX", "fs", constraints_);
    PrintfWithFeatureParams(printer, "-az=xxx", "the AZ of the bucket, possible values are [multi-az]", "az",
                            constraints_);
    PrintfWithFeatureParams(
        printer, "-sc=xxx",
        "the default storage class of the bucket, possible values are [standard|warm|cold]", "sc",
        constraints_);
    printOptionEntry(printer, "-acl=xxx",
                     "the ACL of the bucket, possible values are [private|public-read|public-read-write]");
    printOptionEntry(printer, "-location=xxx", "the region where the bucket is located");
    if (newVersion_) {
      printOptionEntry(printer, "-holvid=xxx", "the holvet id of the bucket");
      printOptionEntry(printer, "-kms=xxx", "the encryption id of the bucket");
    }
    printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
    commandCommonHelp(printer, globals_);
  }

 private:
  void printErr(const Error& err) const { printErrorOn(newVersion_, err); }

  // The result line goes to the console and the log, the notice to the console only. The line is
  // passed as a value for %s, so a percent sign in it is not read as a format.
  void created(const std::string& bucket, const std::string& requestId) const {
    const std::string line =
        assist::Sprintf("Create bucket [%s] successfully, request id [%s]", bucket, requestId);
    printf("%s", line);
    assist::DoLog(assist::Level::INFO, "%s", line);
    printf("%s", kNotice);
  }

  Error create(const std::string& bucket, const std::string& acl, const std::string& sc,
               const std::string& az) {
    auto client = getMainClient();
    if (!client) {
      printErr(Error::New("the storage client is not initialised"));
      return ExecutedError;
    }
    zek::NewBucketInput input;
    input.Bucket = bucket;
    input.Location = location_;
    input.ACL = acl;
    input.StorageClass = sc;
    input.AvailableZone = az;
    // On the v2 line the file-system interface is chosen by the method, not by a field: the same
    // input goes to NewBucket with -fs and to CreateBucket without it.
    auto output = fs_ ? client->NewBucket(input) : client->CreateBucket(input);
    if (!output.ok()) {
      logError(output.error(), assist::Level::INFO, assist::Sprintf("Create bucket [%s] failed", bucket));
      return ExecutedError;
    }
    created(bucket, output->RequestId);
    return Error();
  }

  Error createNew(const std::string& bucket, const std::string& acl, const std::string& sc,
                  const std::string& az) {
    zekv3::ZekClient client = zekClientV3();
    if (!client) {
      printErr(Error::New("the storage client is not initialised"));
      return ExecutedError;
    }
    zekv3::CreateBucketInput input;
    input.Bucket = bucket;
    input.Location = location_;
    input.Holvid = holvid_;
    input.ACL = acl;
    input.StorageClass = sc;
    input.AvailableZone = az;
    // Here one request covers both kinds of bucket, and this field carries the -fs choice that
    // create makes by calling a different method.
    input.IsFSFileInterface = fs_;
    auto output = client.CreateBucket(input);
    if (!output.ok()) {
      logErrorNew(output.error(), assist::Level::INFO, assist::Sprintf("Create bucket [%s] failed", bucket));
      return ExecutedError;
    }
    created(bucket, output->RequestId);
    // Encryption is a separate request that needs the bucket to exist, so it follows the creation.
    // Without -kms the command is complete here.
    if (kms_.empty()) return Error();
    zekv3::SetBucketEncryptionInput encryption;
    encryption.Bucket = bucket;
    encryption.SSEAlgorithm = "kms";
    encryption.KMSMasterKeyID = kms_;
    auto set = client.SetBucketEncryption(encryption);
    // The bucket exists by now and has been reported as created. A failure here leaves it in place
    // without this setting, and the command still ends with ExecutedError, so that code does not
    // mean that no bucket was made.
    if (!set.ok()) {
      logErrorNew(set.error(), assist::Level::INFO,
                  assist::Sprintf("Set bucket [%s] Encryption failed", bucket));
      return ExecutedError;
    }
    const std::string line =
        assist::Sprintf("Set bucket [%s] Encryption successfully, request id [%s]", bucket, set->RequestId);
    printf("%s", line);
    assist::DoLog(assist::Level::INFO, "%s", line);
    return Error();
  }

  bool newVersion_;
  bool fs_ = false;
  std::string acl_;
  std::string sc_;
  std::string location_;
  std::string az_;
  std::string holvid_;
  std::string kms_;
  FeatureMap constraints_;
  FeatureMap globals_;
};

}  // namespace

std::shared_ptr<Command> initMb() {
  return std::make_shared<MbCommand>(false);
}
std::shared_ptr<Command> initMbNew() {
  return std::make_shared<MbCommand>(true);
}

}  // namespace command
