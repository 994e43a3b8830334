// The operations of the v2 line, read inside the body of ZekClient
// (client.h). Each checks its input, runs the request loop once and returns
// either its output or an error; on an error there is no output. An
// operation never changes its input record: one record may serve any number
// of calls, from any number of threads.

assist::Result<ListBucketsOutput> ListBuckets(const ListBucketsInput& input = {}) const;
assist::Result<wire::BaseModel> CreateBucket(const CreateBucketInput& input) const;
assist::Result<wire::BaseModel> NewBucket(const NewBucketInput& input) const;
assist::Result<wire::BaseModel> DeleteBucket(const std::string& bucketName,
                                             const std::vector<extensionOptions>& extensions = {}) const;
assist::Result<wire::BaseModel> SetBucketStoragePolicy(const SetBucketStoragePolicyInput& input) const;
assist::Result<ListObjectsOutput> ListObjects(const ListObjectsInput& input) const;
assist::Result<ListVersionsOutput> ListVersions(const ListVersionsInput& input) const;
assist::Result<ListMultipartUploadsOutput> ListMultipartUploads(const ListMultipartUploadsInput& input) const;
assist::Result<GetBucketQuotaOutput> GetBucketQuota(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions = {}) const;
assist::Result<GetBucketMetadataOutput> GetBucketMetadata(const GetBucketMetadataInput& input) const;
assist::Result<GetBucketFSStatusOutput> GetBucketFSStatus(const GetBucketFSStatusInput& input) const;
assist::Result<GetBucketStorageInfoOutput> GetBucketStorageInfo(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions = {}) const;
assist::Result<GetBucketLocationOutput> GetBucketLocation(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions = {}) const;
assist::Result<wire::BaseModel> SetBucketAcl(const SetBucketAclInput& input) const;
assist::Result<GetBucketAclOutput> GetBucketAcl(const std::string& bucketName,
                                                const std::vector<extensionOptions>& extensions = {}) const;
assist::Result<wire::BaseModel> SetBucketPolicy(const SetBucketPolicyInput& input) const;
assist::Result<GetBucketPolicyOutput> GetBucketPolicy(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions = {}) const;
assist::Result<wire::BaseModel> DeleteBucketPolicy(
    const std::string& bucketName, const std::vector<extensionOptions>& extensions = {}) const;

assist::Result<DeleteObjectOutput> DeleteObject(const DeleteObjectInput& input) const;
assist::Result<DropFileOutput> DropFile(const DropFileInput& input) const;
assist::Result<DeleteObjectsOutput> DeleteObjects(const DeleteObjectsInput& input) const;
assist::Result<wire::BaseModel> SetObjectAcl(const SetObjectAclInput& input) const;
assist::Result<GetObjectAclOutput> GetObjectAcl(const GetObjectAclInput& input) const;
assist::Result<wire::BaseModel> RestoreObject(const RestoreObjectInput& input) const;
assist::Result<GetObjectMetadataOutput> GetObjectMetadata(const GetObjectMetadataInput& input) const;
assist::Result<GetAttributeOutput> GetAttribute(const GetAttributeInput& input) const;
assist::Result<SetObjectMetadataOutput> SetObjectMetadata(const SetObjectMetadataInput& input) const;
// On success the output's Body is the open reply body: read it, then close it.
assist::Result<GetObjectOutput> GetObject(const GetObjectInput& input) const;

// GET through a presigned URL; `headers` is the signed request's header map
// (its Host entry names the host). The map is changed by the call.
assist::Result<ListObjectsOutput> ListObjectsWithSignedUrl(const std::string& signedUrl,
                                                           wire::HeaderMap headers) const;
// The output's Body is the open reply body: read it, then close it.
assist::Result<GetObjectOutput> GetObjectWithSignedUrl(const std::string& signedUrl,
                                                       wire::HeaderMap headers) const;
assist::Result<PutObjectOutput> PutObject(const PutObjectInput& input) const;
assist::Result<NewFolderOutput> NewFolder(const NewFolderInput& input) const;
assist::Result<CopyObjectOutput> CopyObject(const CopyObjectInput& input) const;

assist::Result<wire::BaseModel> AbortMultipartUpload(const AbortMultipartUploadInput& input) const;
assist::Result<InitiateMultipartUploadOutput> InitiateMultipartUpload(
    const InitiateMultipartUploadInput& input) const;
assist::Result<UploadPartOutput> UploadPart(const UploadPartInput& input) const;
// A completion answered NoSuchUpload may follow an earlier attempt that did
// complete (its reply lost): the object is then looked up and accepted when
// its ETag is the multipart ETag of the given parts.
assist::Result<CompleteMultipartUploadOutput> CompleteMultipartUpload(
    const CompleteMultipartUploadInput& input) const;
assist::Result<CopyPartOutput> CopyPart(const CopyPartInput& input) const;
assist::Result<ListPartsOutput> ListParts(const ListPartsInput& input) const;
assist::Result<RenameFileOutput> RenameFile(const RenameFileInput& input) const;
assist::Result<RenameFolderOutput> RenameFolder(const RenameFolderInput& input) const;
