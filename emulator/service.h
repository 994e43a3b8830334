// The storage REST interface: routing, authentication, operations, fault
// rules, the journal and the control path (/__zekemu/...).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "auth.h"
#include "faults.h"
#include "http.h"
#include "store.h"

namespace zekemu {

struct ServiceOptions {
  int64_t minPartSize = 5 * 1024 * 1024;
  bool allowAnonymous = false;
  std::string region = "local";
  std::string bucketVersion = "3.0";
  // Host names of the service itself; "<bucket>.<base>" addresses a bucket.
  std::vector<std::string> baseHosts = {"zek.localhost", "localhost"};
  // Answer as a mainstream S3-style server without the service's extensions.
  bool plainS3 = false;
  // A slower real server: a fixed service time per request and per key of a
  // batch delete (microseconds), and a bandwidth cap per connection (bytes
  // per second; 0: none).
  int64_t serviceTimeUs = 0;
  int64_t deleteKeyTimeUs = 0;
  int64_t bandwidth = 0;
  // What a control request may carry in place of a signature (see
  // control_token.h); empty: only signed control requests are served.
  std::string controlToken;
  // Serve the instance-metadata resource, which hands the first key to
  // anyone who asks: only where the client's credential source is tested.
  bool instanceMetadata = false;
};

class Service {
 public:
  Service(Store* store, Authenticator* auth, Rules* rules, Journal* journal, ServiceOptions options);
  // Serves one request; false when the connection must be closed.
  bool Handle(Conn* conn, Request& req, BodyReader& body);

 private:
  struct Ctx;
  // Whether a control request proves it holds the emulator's key (a
  // signature) or its control token.
  bool ControlAllowed(const Ctx& c) const;
  bool HandleControl(Ctx& c);
  void Dispatch(Ctx& c);
  bool Finish(Ctx& c);
  void Error(Ctx& c, const Err& e);
  // The elements S3 adds to an error document of this code (Key, BucketName, ...).
  Pairs DefaultDetails(Ctx& c, const std::string& code) const;

  // Service and buckets.
  void ListBuckets(Ctx& c);
  void CreateBucket(Ctx& c);
  void DeleteBucket(Ctx& c);
  void HeadBucket(Ctx& c);
  void ListObjects(Ctx& c);
  void ListVersions(Ctx& c);
  void ListUploads(Ctx& c);
  void BucketSubresource(Ctx& c, const std::string& name);
  void DeleteObjects(Ctx& c);
  // Objects.
  void PutObject(Ctx& c);
  void CopyObject(Ctx& c);
  void GetObject(Ctx& c, bool head);
  void DeleteObject(Ctx& c);
  void ObjectAcl(Ctx& c);
  void SetMetadata(Ctx& c);
  void Restore(Ctx& c);
  void Rename(Ctx& c);
  // Multipart.
  void Initiate(Ctx& c);
  void UploadPart(Ctx& c);
  void UploadPartCopy(Ctx& c);
  // What rules do to a copy's source: replace it before it is read
  // (`replace_source_with`), and judge its conditions as a server that
  // refuses them on a source made of parts (`refuse_copy_if_match`).
  Err ReplaceCopySource(Ctx& c, const std::string& bucket, const std::string& key);
  Err CopySourceConditions(Ctx& c, const ObjectMeta& src);
  void Complete(Ctx& c);
  void Abort(Ctx& c);
  void ListParts(Ctx& c);
  void SecurityKey(Ctx& c);

  bool AnonymousAllowed(Ctx& c);
  Err ReceiveBody(Ctx& c, const std::string& path, std::string* md5Raw, int64_t* size);
  Err ObjectFromHeaders(Ctx& c, ObjectMeta* meta, bool forCopy);
  void ObjectHeaders(Ctx& c, const ObjectMeta& m);
  std::string OwnerXml(const std::string& tag, const std::string& accessKey) const;
  std::string AclXml(const std::string& canned, const std::string& owner) const;

  Store* store_;
  Authenticator* auth_;
  Rules* rules_;
  Journal* journal_;
  Gates gates_;
  ServiceOptions options_;
  std::atomic<int64_t> minPartSize_;
  std::atomic<bool> allowAnonymous_;
  std::atomic<int64_t> serviceTimeUs_, deleteKeyTimeUs_, bandwidth_;
  const int64_t startClockSkew_;  // the clock skew a reset returns to
  std::atomic<int64_t> requests_{0};
};

}  // namespace zekemu
