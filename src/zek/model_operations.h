// The operations of the v2 line, read inside the body of ZekClient
// (client.h). Each checks its input, runs the request loop once and returns
// either its output or an error; on an error there is no output. An
// operation never changes its input record: one record may serve any number
// of calls, from any number of threads.

Result<ListBucketsOutput> ListBuckets(const ListBucketsInput& input = {}) const;
Result<BaseModel> CreateBucket(const CreateBucketInput& input) const;
Result<BaseModel> NewBucket(const NewBucketInput& input) const;
Result<BaseModel> DeleteBucket(const std::string& bucketName,
                               const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> SetBucketStoragePolicy(const SetBucketStoragePolicyInput& input) const;
Result<ListObjectsOutput> ListObjects(const ListObjectsInput& input) const;
Result<ListVersionsOutput> ListVersions(const ListVersionsInput& input) const;
Result<ListMultipartUploadsOutput> ListMultipartUploads(const ListMultipartUploadsInput& input) const;
Result<GetBucketQuotaOutput> GetBucketQuota(const std::string& bucketName,
                                            const std::vector<extensionOptions>& extensions = {}) const;
Result<GetBucketMetadataOutput> GetBucketMetadata(const GetBucketMetadataInput& input) const;
Result<GetBucketFSStatusOutput> GetBucketFSStatus(const GetBucketFSStatusInput& input) const;
Result<GetBucketStorageInfoOutput> GetBucketStorageInfo(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions = {}) const;
Result<GetBucketLocationOutput> GetBucketLocation(const std::string& bucketName,
                                                  const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> SetBucketAcl(const SetBucketAclInput& input) const;
Result<GetBucketAclOutput> GetBucketAcl(const std::string& bucketName,
                                        const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> SetBucketPolicy(const SetBucketPolicyInput& input) const;
Result<GetBucketPolicyOutput> GetBucketPolicy(const std::string& bucketName,
                                              const std::vector<extensionOptions>& extensions = {}) const;
Result<BaseModel> DeleteBucketPolicy(const std::string& bucketName,
                                     const std::vector<extensionOptions>& extensions = {}) const;

Result<DeleteObjectOutput> DeleteObject(const DeleteObjectInput& input) const;
Result<DropFileOutput> DropFile(const DropFileInput& input) const;
Result<DeleteObjectsOutput> DeleteObjects(const DeleteObjectsInput& input) const;
Result<BaseModel> SetObjectAcl(const SetObjectAclInput& input) const;
Result<GetObjectAclOutput> GetObjectAcl(const GetObjectAclInput& input) const;
Result<BaseModel> RestoreObject(const RestoreObjectInput& input) const;
Result<GetObjectMetadataOutput> GetObjectMetadata(const GetObjectMetadataInput& input) const;
Result<GetAttributeOutput> GetAttribute(const GetAttributeInput& input) const;
Result<SetObjectMetadataOutput> SetObjectMetadata(const SetObjectMetadataInput& input) const;
// On success the output's Body is the open reply body: read it, then close it.
Result<GetObjectOutput> GetObject(const GetObjectInput& input) const;

// GET through a presigned URL; `headers` is the signed request's header map
// (its Host entry names the host). The map is changed by the call.
Result<ListObjectsOutput> ListObjectsWithSignedUrl(const std::string& signedUrl, HeaderMap headers) const;
// The output's Body is the open reply body: read it, then close it.
Result<GetObjectOutput> GetObjectWithSignedUrl(const std::string& signedUrl, HeaderMap headers) const;
Result<PutObjectOutput> PutObject(const PutObjectInput& input) const;
Result<NewFolderOutput> NewFolder(const NewFolderInput& input) const;
Result<CopyObjectOutput> CopyObject(const CopyObjectInput& input) const;

Result<BaseModel> AbortMultipartUpload(const AbortMultipartUploadInput& input) const;
Result<InitiateMultipartUploadOutput> InitiateMultipartUpload(
    const InitiateMultipartUploadInput& input) const;
Result<UploadPartOutput> UploadPart(const UploadPartInput& input) const;
// A completion answered NoSuchUpload may follow an earlier attempt that did
// complete (its reply lost): the object is then looked up and accepted when
// its ETag is the multipart ETag of the given parts.
Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(
    const CompleteMultipartUploadInput& input) const;
Result<CopyPartOutput> CopyPart(const CopyPartInput& input) const;
Result<ListPartsOutput> ListParts(const ListPartsInput& input) const;
Result<RenameFileOutput> RenameFile(const RenameFileInput& input) const;
Result<RenameFolderOutput> RenameFolder(const RenameFolderInput& input) const;
