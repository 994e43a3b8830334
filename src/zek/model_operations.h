// The operations of the v2 line, read inside the body of ZekClient
// (client.h). Each checks its input, runs the request loop once and returns
// either its output or an error; on an error there is no output. Operations
// change their input record in place (content type, body, keys, part
// order), so every call needs a record of its own.
//
// The *Input pointers may be null: the call then fails with
// "<Name>Input is nil" before anything is sent (ListBuckets takes a null
// input as an empty one).

Result<ListBucketsOutput> ListBuckets(ListBucketsInput* input) const;
Result<BaseModel> CreateBucket(CreateBucketInput* input) const;
Result<BaseModel> NewBucket(NewBucketInput* input) const;
Result<BaseModel> DeleteBucket(const std::string& bucketName,
                               const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> SetBucketStoragePolicy(SetBucketStoragePolicyInput* input) const;
Result<ListObjectsOutput> ListObjects(ListObjectsInput* input) const;
Result<ListVersionsOutput> ListVersions(ListVersionsInput* input) const;
Result<ListMultipartUploadsOutput> ListMultipartUploads(ListMultipartUploadsInput* input) const;
Result<GetBucketQuotaOutput> GetBucketQuota(const std::string& bucketName,
                                            const std::vector<extensionOptions>& extensions = {}) const;
Result<GetBucketMetadataOutput> GetBucketMetadata(GetBucketMetadataInput* input) const;
Result<GetBucketFSStatusOutput> GetBucketFSStatus(GetBucketFSStatusInput* input) const;
Result<GetBucketStorageInfoOutput> GetBucketStorageInfo(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions = {}) const;
Result<GetBucketLocationOutput> GetBucketLocation(const std::string& bucketName,
                                                  const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> SetBucketAcl(SetBucketAclInput* input) const;
Result<GetBucketAclOutput> GetBucketAcl(const std::string& bucketName,
                                        const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> SetBucketPolicy(SetBucketPolicyInput* input) const;
Result<GetBucketPolicyOutput> GetBucketPolicy(const std::string& bucketName,
                                              const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> DeleteBucketPolicy(const std::string& bucketName,
                                     const std::vector<extensionOptions>& extensions = {}) const;

Result<DeleteObjectOutput> DeleteObject(DeleteObjectInput* input) const;
Result<DropFileOutput> DropFile(DropFileInput* input) const;
Result<DeleteObjectsOutput> DeleteObjects(DeleteObjectsInput* input) const;
Result<BaseModel> SetObjectAcl(SetObjectAclInput* input) const;
Result<GetObjectAclOutput> GetObjectAcl(GetObjectAclInput* input) const;
Result<BaseModel> RestoreObject(RestoreObjectInput* input) const;
Result<GetObjectMetadataOutput> GetObjectMetadata(GetObjectMetadataInput* input) const;
Result<GetAttributeOutput> GetAttribute(GetAttributeInput* input) const;
Result<SetObjectMetadataOutput> SetObjectMetadata(SetObjectMetadataInput* input) const;
// On success the output's Body is the open reply body: read it, then close it.
Result<GetObjectOutput> GetObject(GetObjectInput* input) const;

// GET through a presigned URL; `headers` is the signed request's header map
// (its Host entry names the host). The map is changed by the call.
Result<ListObjectsOutput> ListObjectsWithSignedUrl(const std::string& signedUrl, HeaderMap headers) const;
// The output's Body is the open reply body: read it, then close it.
Result<GetObjectOutput> GetObjectWithSignedUrl(const std::string& signedUrl, HeaderMap headers) const;
Result<PutObjectOutput> PutObject(PutObjectInput* input) const;
Result<NewFolderOutput> NewFolder(NewFolderInput* input) const;
Result<CopyObjectOutput> CopyObject(CopyObjectInput* input) const;

Result<BaseModel> AbortMultipartUpload(AbortMultipartUploadInput* input) const;
Result<InitiateMultipartUploadOutput> InitiateMultipartUpload(InitiateMultipartUploadInput* input) const;
Result<UploadPartOutput> UploadPart(UploadPartInput* input) const;
// A completion answered NoSuchUpload may follow an earlier attempt that did
// complete (its reply lost): the object is then looked up and accepted when
// its ETag is the multipart ETag of the given parts.
Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(CompleteMultipartUploadInput* input) const;
Result<CopyPartOutput> CopyPart(CopyPartInput* input) const;
Result<RenameFileOutput> RenameFile(RenameFileInput* input) const;
Result<RenameFolderOutput> RenameFolder(RenameFolderInput* input) const;
