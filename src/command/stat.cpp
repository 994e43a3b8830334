/*
 * Shows the properties of one bucket or one object, chosen by whether the cloud URL carries a key.
 * The command checks its arguments first, then takes the main client and runs one of two report
 * methods. Both make their requests before printing their first line, treat a failure of the main
 * request as fatal, and still succeed when an extra part cannot be fetched. The ACL, asked for
 * with a switch, passes through aclText, which turns the grants into one word or a one-line
 * document.
 */
#include "command/stat.h"

#include <string>

#include "assist/log.h"
#include "assist/timeutil.h"
#include "command/client.h"
#include "command/cloud_url.h"
#include "command/feature_control.h"
#include "command/i18n/i18n.h"
#include "command/misc.h"
#include "command/options.h"
#include "command/value_map.h"
#include "zek/client.h"

namespace command {

using engine::doLogError;

using assist::Error;
using assist::ExecutedError;
using assist::InvalidArgsError;

// Sorts the grants into flags in one pass, then picks a word from the flags; if no word fits, a
// second pass writes the policy out. Owner FULL_CONTROL plus everyone READ gives "public-read";
// adding everyone WRITE gives "public-read-write". The result is never empty, and the callers rely
// on that: to them an empty string means there is no ACL to show.
std::string aclText(const zek::AccessControlPolicy& policy) {
  bool owner = false;
  bool allRead = false;
  bool allWrite = false;
  bool allFull = false;
  bool allWriteAcp = false;
  bool other = false;
  for (const zek::Grant& grant : policy.Grants) {
    // Without the emptiness test, a grantee that has no ID would match a policy whose owner ID is
    // empty as well.
    if (!grant.Grantee.ID.empty() && grant.Grantee.ID == policy.Owner.ID) {
      owner = grant.Permission == "FULL_CONTROL";
    } else if (grant.Grantee.URI == zek::GroupAllUsers) {
      allRead = allRead || grant.Permission == "READ";
      allWrite = allWrite || grant.Permission == "WRITE";
      allFull = allFull || grant.Permission == "FULL_CONTROL";
      // Everyone may rewrite the ACL itself: no canned word says that.
      allWriteAcp = allWriteAcp || grant.Permission == "WRITE_ACP";
    } else {
      // A grant to another account or another group has no place in the three words, so it forces
      // the full document.
      other = true;
    }
  }
  // Everyone holding WRITE without READ gets past this test but matches none of the three returns,
  // and so ends up in the document below.
  if (!other && owner && !allFull && !allWriteAcp) {
    if (allRead && allWrite) return "public-read-write";
    if (allRead) return "public-read";
    if (!allWrite) return "private";
  }
  std::string doc = "<AccessControlPolicy><Owner><ID>" + policy.Owner.ID + "</ID></Owner><AccessControlList>";
  for (const zek::Grant& grant : policy.Grants) {
    doc += "<Grant><Grantee>";
    if (!grant.Grantee.ID.empty()) {
      doc += "<ID>" + grant.Grantee.ID + "</ID>";
    } else {
      doc += "<Canned>" +
             (grant.Grantee.URI == zek::GroupAllUsers ? std::string("Everyone") : grant.Grantee.URI) +
             "</Canned>";
    }
    doc += "</Grantee><Permission>" + grant.Permission + "</Permission></Grant>";
  }
  return doc + "</AccessControlList></AccessControlPolicy>";
}

namespace {

// The empty string padded to width 2 yields two spaces, which indent the value under its name.
void label(const std::string& name, const std::string& value) {
  printf("%s", name);
  printf("%2s%s", "", value);
}

class StatCommand : public DefaultCommand {
 public:
  StatCommand() {
    key = "stat";
    usage = std::string("cloud_url");
    description = "show the properties of a bucket or an object";
    // The lookup goes by key, so key has to be set before this line.
    std::tie(constraints_, globals_) = getFeatureConstrains(key);
  }

  void define() override {
    flagSet->Bool("acl", &acl_, false);
    definePayer(*flagSet, *this, globals_);
    flagSet->String("bf", &bytesFormat_, "");
  }

  Error action() override {
    auto [cloudUrl, err] = prepareCloudUrl();
    if (err) {
      printError(err);
      return InvalidArgsError;
    }
    const CloudUrlParts parts = splitCloudUrl(cloudUrl);
    if (parts.err) {
      printError(parts.err);
      return InvalidArgsError;
    }
    if (!getRequestPayerType(payer).ok) {
      printf("Error: Invalid args, please refer to help doc");
      return InvalidArgsError;
    }
    // An empty format means -bf was not given and is let through; normalizeBytesByBytesFormat
    // receives it as it is.
    if (!bytesFormat_.empty() && bytesFormat_ != "human-readable" && bytesFormat_ != "raw") {
      printf("Error: Invalid bf [%s], possible values are:[human-readable|raw]", bytesFormat_);
      return InvalidArgsError;
    }
    printStart();
    auto client = getMainClient();
    if (!client) {
      printError(Error::New("the storage client is not initialised"));
      return ExecutedError;
    }
    return parts.key.empty() ? statBucket(*client, parts.bucket)
                             : statObject(*client, parts.bucket, parts.key);
  }

  void help() const override {
    const PrinterWrapper printer = GetCurrentPrinter();
    const std::string fragments = commonSyntaxTail(globals_);
    printer.Printf("Summary:");
    printf("%2s%s", "", printer.Sprintf(description));
    printf("");
    printer.Printf("Syntax 1:");
    printf("%2s%s", "", "zektool stat zek://bucket [-acl] [-config=xxx]" + fragments);
    printf("");
    printer.Printf("Syntax 2:");
    printf("%2s%s", "", "zektool stat zek://bucket/key [-acl] [-config=xxx]" + fragments);
    printf("");
    printer.Printf("Options:");
    printOptionEntry(printer, "-acl", "show the ACL of the bucket or the object");
    printOptionEntry(printer, "-bf=xxx",
                     "the bytes format in results when stat bucket or stat object, possible values are "
                     "[human-readable|raw]");
    printOptionEntry(printer, "-config=xxx", "the path to the custom config file when running this command");
    commandCommonHelp(printer, globals_);
    commandRequestPayerHelp(printer, globals_);
  }

 private:
  // The bucket calls for storage info, quota and ACL take no input struct with a RequestPayer
  // field, so the payer travels as an extension header instead.
  std::vector<zek::extensionOptions> payerOption() const {
    return {zek::setHeaderPrefix("request-payer", payer)};
  }

  Error statBucket(const zek::ZekClient& client, const std::string& bucket) {
    zek::GetBucketFSStatusInput input;
    input.Bucket = bucket;
    input.RequestPayer = payer;
    auto meta = client.GetBucketFSStatus(input);
    if (!meta.ok()) {
      printError(meta.error());
      return ExecutedError;
    }
    // From here on a failed request is only logged: the lines that depend on it are left out and
    // the command still returns success.
    auto storage = client.GetBucketStorageInfo(bucket, payerOption());
    if (!storage.ok()) {
      doLogError(storage.error(), assist::Level::INFO,
                 assist::Sprintf("Get the storage info of bucket [%s] failed", bucket));
    }
    auto quota = client.GetBucketQuota(bucket, payerOption());
    if (!quota.ok()) {
      doLogError(quota.error(), assist::Level::INFO,
                 assist::Sprintf("Get the quota of bucket [%s] failed", bucket));
    }
    // Stays empty both when -acl is absent and when the ACL request fails; either way the Acl line
    // is skipped at the end.
    std::string acl;
    if (acl_) {
      auto policy = client.GetBucketAcl(bucket, payerOption());
      if (policy.ok()) {
        acl = aclText(*policy);
      } else {
        doLogError(policy.error(), assist::Level::ERROR,
                   assist::Sprintf("Get the acl of bucket [%s] error", bucket));
      }
    }
    label("Bucket:", "zek://" + bucket);
    label("StorageClass:", transStorageClassType(meta->StorageClass));
    label("Location:", meta->Location);
    label("ZekVersion:", meta->ZekVersion);
    if (meta->AvailableZone == "3az") label("AvailableZone:", "multi-az");
    label("BucketType:", meta->FSStatus == "Enabled" ? "POSIX" : "OBJECT");
    if (storage.ok()) {
      printf("ObjectNumber:");
      printf("%2s%d", "", storage->ObjectNumber);
      label("Size:", normalizeBytesByBytesFormat(bytesFormat_, storage->Size));
    }
    if (quota.ok()) {
      printf("Quota:");
      printf("%2s%d", "", quota->Quota);
    }
    if (!acl.empty()) label("Acl:", acl);
    return Error();
  }

  // Only GetAttribute decides success or failure here. A failed ACL request is logged as an error,
  // but the other properties are still printed.
  Error statObject(const zek::ZekClient& client, const std::string& bucket, const std::string& objectKey) {
    zek::GetAttributeInput input;
    input.Bucket = bucket;
    input.Key = objectKey;
    input.RequestPayer = payer;
    auto attr = client.GetAttribute(input);
    if (!attr.ok()) {
      printError(attr.error());
      return ExecutedError;
    }
    std::string acl;
    if (acl_) {
      zek::GetObjectAclInput aclInput;
      aclInput.Bucket = bucket;
      aclInput.Key = objectKey;
      aclInput.RequestPayer = payer;
      auto policy = client.GetObjectAcl(aclInput);
      if (policy.ok()) {
        acl = aclText(*policy);
      } else {
        doLogError(policy.error(), assist::Level::ERROR,
                   assist::Sprintf("Get the acl of object [%s] in the bucket [%s] error", objectKey, bucket));
      }
    }
    label("Key:", "zek://" + bucket + "/" + objectKey);
    label("LastModified:", assist::FormatTime(attr->LastModified, assist::kIsoLayout));
    label("Size:", normalizeBytesByBytesFormat(bytesFormat_, attr->ContentLength));
    label("StorageClass:", transStorageClassType(attr->StorageClass));
    // This one metadata entry gets its own MD5 line and is left out of the Metadata list further
    // down.
    auto md5 = attr->Metadata.find("md5chksum");
    if (md5 != attr->Metadata.end()) label("MD5:", md5->second);
    std::string etag = attr->ETag;
    // Strips the surrounding quotes, so "abc" in quotes is shown as abc. The second emptiness test
    // matters for a value that is a single quote: it is empty after the first step, and calling
    // back() on it would be undefined.
    if (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
    if (!etag.empty() && etag.back() == '"') etag.pop_back();
    label("ETag:", etag);
    label("ContentType:", attr->ContentType);
    // A Mode of -1 means there is no mode to go by, and then a trailing slash in the key marks a
    // folder. The -1 must be tested first, because all its bits are set and the mask would call
    // every such object a folder. A Mode of 0x41ED gives "folder", 0x81A4 gives "file".
    const bool folder =
        attr->Mode != -1 ? (attr->Mode & 0x4000) != 0 : (!objectKey.empty() && objectKey.back() == '/');
    label("Type:", folder ? "folder" : "file");
    // The heading is printed only if something will follow it. With md5chksum as the sole entry
    // the test is 1 > 1, so no heading appears; with one more entry it is 2 > 1.
    if (attr->Metadata.size() > (md5 != attr->Metadata.end() ? 1u : 0u)) {
      printf("Metadata:");
      for (const auto& [name, value] : attr->Metadata) {
        if (name != "md5chksum") printf("%2s%s=%s", "", name, value);
      }
    }
    if (!acl.empty()) label("Acl:", acl);
    return Error();
  }

  bool acl_ = false;
  std::string bytesFormat_;
  FeatureMap constraints_;
  FeatureMap globals_;
};

}  // namespace

std::shared_ptr<Command> initStat() {
  return std::make_shared<StatCommand>();
}

}  // namespace command
