// The Chinese help texts, keyed by the English text exactly as the help code
// writes it (letter case, punctuation and spelling included).
#include "command/i18n/i18n.h"

namespace command {
namespace {

// Fills the Chinese side of the message catalogue with pairs of English help text and translation,
// which a zh printer later finds by the whole English text. buildMessage is the entry point: it
// registers the zh printer and runs each setter, and every entry passes through Zh into
// setStringWithoutErr. The entries share one flat map for the language, not one per command, so a
// text used by several commands needs a single entry, and a key set twice keeps the last
// translation. Storing takes no lock, so the build has to finish before other threads look texts
// up.
void Zh(const std::string& key, const std::string& translation) {
  setStringWithoutErr(kTagChinese, key, translation);
}

}  // namespace

// A setter that is not called from here leaves its whole group in English, because a lookup that
// finds no entry returns the key itself and reports nothing. The order of the calls matters only
// for a key that is set twice.
void MessageBuilderCn::buildMessage(PrinterMap& printers) const {
  // The printer holds just its language tag and looks texts up when it prints, so it can be
  // registered before the entries exist. insert_or_assign also replaces a zh printer that the
  // caller's map already holds.
  printers.insert_or_assign(kTagChinese, PrinterWrapper(kTagChinese));

  setCommonStrings();
  setAbortStrings();
  // Commands that need just one text have their entry here, between the setter calls, instead of a
  // setter of their own.
  Zh("archive log files to local file system or ZEK", "将日志文件归档到本地，或归档到指定的桶");
  setChattriStrings();
  setClearStrings();
  setConfigStrings();
  setHelpStrings();
  setLsStrings();
  setMbStrings();
  setRestoreStrings();
  setRmStrings();
  setStatStrings();
  setCpStrings();
  setMvStrings();
  setSyncStrings();
  setVersionStrings();
  Zh("create folder(s) in a specified bucket or in the local file system",
     "在指定的桶内或本地文件系统中创建文件夹");
  setSignStrings();
  setShareLsStrings();
  setShareCpStrings();
  setShareCrtStrings();
  Zh("view the content of a text object in a bucket", "查看桶内文本对象的内容");
  setHashStrings();
  Zh("download an object directly using the specified resource url", "使用指定的资源链接直接下载对象");
  setBucketPolicyStrings();
  setUpdateVersionStrings();
  // This key has no space after the comma. Lookup compares whole strings, so adding one here alone
  // would make the option print in English again.
  Zh("request payer,possible values are [requester]", "请求者付费,支持的值: [requester]");
}

void MessageBuilderCn::setCommonStrings() const {
  Zh("Usage:", "用法：");
  // The backslashes belong to the C++ literal, not to the key: the stored text contains plain
  // double quotes, and the help code's string must yield the same characters.
  Zh("You can use \"zektool help command\" to view the specific help of each command",
     "您可以使用\"zektool help command\"查看每个命令的具体帮助信息");
  Zh("Basic commands:", "基本命令：");
  Zh("Other commands:", "辅助命令：");
  Zh("Syntax:", "语法：");
  Zh("Summary:", "摘要：");
  // Numbered headings are stored as complete texts; no number is ever put into a pattern. The
  // entries run from 1 to 10, so a heading "Syntax 11:" would print in English until it gets its
  // own line.
  Zh("Syntax 1:", "语法一：");
  Zh("Syntax 2:", "语法二：");
  Zh("Syntax 3:", "语法三：");
  Zh("Syntax 4:", "语法四：");
  Zh("Syntax 5:", "语法五：");
  Zh("Syntax 6:", "语法六：");
  Zh("Syntax 7:", "语法七：");
  Zh("Syntax 8:", "语法八：");
  Zh("Syntax 9:", "语法九：");
  Zh("Syntax 10:", "语法十：");
  Zh("Syntax:", "语法：");
  Zh("Options:", "选项：");
  // The translation is narrower than the key: it says that the record files are generated when a
  // single object is operated on.
  Zh("force to generate the record files", "操作单个对象时生成结果清单文件");
  Zh("the path to the custom config file when running this command",
     "运行当前命令时使用的自定义配置文件路径");
}

void MessageBuilderCn::setAbortStrings() const {
  Zh("abort multipart uploads", "取消分段上传任务");
  Zh("the ID of the multipart upload to be aborted", "待取消的分段上传任务的ID");
  Zh("batch abort multipart uploads by prefix", "按对象名前缀批量取消分段上传任务");
  // The confirmation texts name the action they apply to, so each wording is a key of its own. An
  // entry for one command does not cover the similar sentence of another.
  Zh("force mode, the progress will not be suspended while a multipart upload is to be aborted",
     "强制模式，取消分段上传任务时不会暂停执行等待确认");
  Zh("force to generate the record files when aborting one multipart upload",
     "取消单个分段上传任务时生成结果清单文件");
  Zh("the maximum number of concurrent abort jobs, the default value can be set in the config file",
     "取消分段上传任务的最大并发任务数，默认值可在配置文件中设置");
  Zh("the output dir, used to record the abort results",
     "结果清单文件的输出目录，用于记录取消分段上传任务的结果");
}

void MessageBuilderCn::setChattriStrings() const {
  Zh("set bucket or object properties", "设置桶或对象的属性");
  Zh("batch set the properties of objects by prefix", "按对象名前缀批量设置对象的属性");
  Zh("force mode, the progress will not be suspended while an object is to be changed",
     "强制模式，设置对象属性时不会暂停执行等待确认");
  Zh("batch set properties of versions of objects by prefix", "按对象名前缀批量设置多版本对象的属性");
  // The compiler joins adjacent literals into one string, so this is a single key that reads "...
  // can be set in the config file". The space before the closing quote is part of it. The split
  // point may move, but no character may be lost or added.
  Zh("the maximum number of concurrent jobs for setting object properties, the default value can be set in "
     "the config file",
     "设置对象属性的最大并发任务数，默认值可在配置文件中设置");
  // The values in brackets stay in English in the translation because they are the literal words
  // the option accepts; only the sentence around them is translated.
  Zh("the storage class that can be specified for a bucket or objects, possible values are "
     "[standard|warm|cold]",
     "可为桶或对象指定的存储类型，支持的值：[standard|warm|cold]");
  // One text serves both targets, so it carries two value lists. The list for objects has one
  // value more than the list for buckets, bucket-owner-full-control, and a change to either list
  // has to be made in the key and in the translation.
  Zh("the ACL that can be specified for a bucket or objects, possible values are "
     "[private|public-read|public-read-write] for a bucket or "
     "[private|public-read|public-read-write|bucket-owner-full-control] for objects",
     "可为桶或对象指定的访问策略，桶支持的值：[private|public-read|public-read-write]，"
     "对象支持的值：[private|public-read|public-read-write|bucket-owner-full-control]");
  // The capital B matters: the map compares keys byte by byte, so "bucket or object ACL, in XML
  // format" would be a different key and would not be found.
  Zh("Bucket or object ACL, in XML format", "XML格式的桶或对象访问策略");
  Zh("force to generate the record files when setting the properties of a single object",
     "设置单个对象的属性时生成结果清单文件");
  Zh("the version ID of the object to be made change upon", "待设置属性的对象的版本号");
  Zh("the output dir, used to record the results for setting object properties",
     "结果清单文件的输出目录，用于记录设置对象属性的结果");
}

void MessageBuilderCn::setClearStrings() const {
  Zh("delete part records", "删除断点记录文件");
  Zh("delete the part records of all multipart upload jobs", "删除所有分段上传任务的断点记录文件");
  Zh("delete the part records of all multipart download jobs", "删除所有分段下载任务的断点记录文件");
  Zh("delete the part records of all multipart copy jobs", "删除所有分段复制任务的断点记录文件");
}

void MessageBuilderCn::setConfigStrings() const {
  Zh("update the configuration file", "更新配置文件");
  Zh("update the configuration file through interactive mode", "以交互模式更新配置文件");
  // The translations of this and the next three keys name fields of the configuration file instead
  // of rendering the English words. Each names the plain field and its Crr counterpart, so one
  // entry fits whichever of the two is being set. The keys are short and general, and any other
  // message with exactly the text "endpoint" would get this translation as well.
  Zh("endpoint", "配置文件中的endpoint/endpointCrr");
  Zh("access key ID", "配置文件中的ak/akCrr");
  Zh("security key ID", "配置文件中的sk/skCrr");
  Zh("security token", "配置文件中的token/tokenCrr");
  Zh("update the configuration file for crr", "更新配置文件中crr相关的akCrr/skCrr/endpointCrr/tokenCrr");
}

void MessageBuilderCn::setHelpStrings() const {
  Zh("view command help information", "查看命令帮助信息");
  Zh("view the commands supported by this tool or the help information of a specific command",
     "查看本工具支持的命令，或查看指定命令的帮助信息");
}

void MessageBuilderCn::setLsStrings() const {
  Zh("list buckets or objects/multipart uploads in a bucket", "列举桶，或列举桶内的对象/分段上传任务");
  Zh("show results in brief mode", "以精简模式显示结果");
  Zh("show storage class of each bucket", "显示每个桶的存储类型");
  Zh("the maximum number of concurrent jobs for querying the storage classes of buckets, the default value "
     "can be set in the config file",
     "查询桶存储类型的最大并发任务数，默认值可在配置文件中设置");
  Zh("list objects and sub-folders in the current folder", "列举当前目录下的对象和子目录");
  Zh("list versions of objects in a bucket", "列举桶内的多版本对象");
  Zh("list multipart uploads", "列举分段上传任务");
  Zh("list both objects and multipart uploads", "同时列举对象和分段上传任务");
  // The three marker texts describe different starting points: a position in the listing, a
  // version ID and an upload ID. The translations keep them apart, since the key marker alone does
  // not identify a version or an upload.
  Zh("the marker to list objects or multipart uploads", "列举对象或分段上传任务的起始位置");
  Zh("the version ID marker to list versions of objects", "列举多版本对象的起始版本号");
  Zh("the upload ID marker to list multipart uploads", "列举分段上传任务的起始任务ID");
  // The same two formats are described again for stat and for the shared listing, in slightly
  // different sentences. Each sentence is a separate key, so a new format has to be added to all
  // three entries.
  Zh("the bytes format in results when listing objects or listing versions of objects, possible values are "
     "[human-readable|raw]",
     "列举对象或多版本对象时结果中字节数的显示格式，支持的值：[human-readable|raw]");
  Zh("show results by limited number", "限制显示结果的条数");
  Zh("the output dir, used to query the failure result files",
     "结果清单文件的输出目录，用于查询失败结果清单文件");
  Zh("list failure result files in the specified directory", "列举指定目录下的失败结果清单文件");
}

void MessageBuilderCn::setMbStrings() const {
  Zh("create a bucket with the specified parameters", "按指定的参数创建桶");
  Zh("create a bucket that supports POSIX", "创建支持POSIX语义的桶");
  Zh("the AZ of the bucket, possible values are [multi-az]", "桶的可用区类型，支持的值：[multi-az]");
  // The values are those that the chattri text gives for buckets, without
  // bucket-owner-full-control, which is listed for objects only.
  Zh("the ACL of the bucket, possible values are [private|public-read|public-read-write]",
     "桶的访问策略，支持的值：[private|public-read|public-read-write]");
  Zh("the default storage class of the bucket, possible values are [standard|warm|cold]",
     "桶的默认存储类型，支持的值：[standard|warm|cold]");
  Zh("the region where the bucket is located", "桶所在的区域");
}

void MessageBuilderCn::setRestoreStrings() const {
  Zh("restore objects in a bucket to be readable", "恢复桶内的对象，使其可以读取");
  Zh("batch restore objects by prefix", "按对象名前缀批量恢复对象");
  Zh("force mode, the progress will not be suspended while an object is to be restored",
     "强制模式，恢复对象时不会暂停执行等待确认");
  Zh("force to generate the record files when restoring one object", "恢复单个对象时生成结果清单文件");
  Zh("restore versions of objects by prefix", "按对象名前缀批量恢复多版本对象");
  // The limits are plain characters in the key, not arguments. If the help text changed to [1, 60]
  // while this key kept [1, 30], the lookup would fail and Chinese users would see the English
  // sentence. Key, translation and help text therefore change together.
  Zh("retention period of each restored object, in days. the range is [1, 30] and the default value is 1",
     "每个对象恢复后的保存时间，单位：天，取值范围为[1, 30]，默认值为1");
  Zh("the maximum number of concurrent restore jobs, the default value can be set in the config file",
     "恢复对象的最大并发任务数，默认值可在配置文件中设置");
  Zh("the version ID of the object to be restored", "待恢复对象的版本号");
  Zh("option for restoring objects, possible values are [standard|expedited]",
     "恢复对象的方式，支持的值：[standard|expedited]");
  Zh("the output dir, used to record the restore results", "结果清单文件的输出目录，用于记录恢复对象的结果");
}

void MessageBuilderCn::setRmStrings() const {
  Zh("delete a bucket or objects in a bucket", "删除桶或桶内的对象");
  Zh("batch delete objects by prefix", "按对象名前缀批量删除对象");
  Zh("force mode, the progress will not be suspended while a bucket or an object is to be deleted",
     "强制模式，删除桶或对象时不会暂停执行等待确认");
  Zh("force to generate the record files when deleting one object", "删除单个对象时生成结果清单文件");
  Zh("batch delete versions of objects and the delete markers by prefix",
     "按对象名前缀批量删除多版本对象和删除标记");
  Zh("the version ID of the object to be deleted", "待删除对象的版本号");
  Zh("the maximum number of concurrent delete jobs, the default value can be set in the config file",
     "删除对象的最大并发任务数，默认值可在配置文件中设置");
  Zh("the output dir, used to record the deleted results", "结果清单文件的输出目录，用于记录删除对象的结果");
}

void MessageBuilderCn::setStatStrings() const {
  Zh("show the properties of a bucket or an object", "查询桶或对象的属性");
  Zh("show the ACL of the bucket or the object", "显示桶或对象的访问策略");
  Zh("the bytes format in results when stat bucket or stat object, possible values are [human-readable|raw]",
     "查询桶或对象的属性时结果中字节数的显示格式，支持的值：[human-readable|raw]");
}

void MessageBuilderCn::setCpStrings() const {
  Zh("upload, download or copy objects", "上传、下载或复制对象");
  // The translation adds what the short key leaves out: the run is a test and transfers no actual
  // data.
  Zh("conduct a dry run", "以测试模式运行，不实际传输数据");
  Zh("batch upload, download or copy objects by prefix (folder)",
     "按对象名前缀（文件夹）批量上传、下载或复制对象");
  Zh("recover the failed upload, download or copy tasks by task ID",
     "根据任务ID恢复失败的上传、下载或复制任务");
  Zh("force mode, the progress will not be suspended while objects are to be uploaded, downloaded or copied",
     "强制模式，上传、下载或复制对象时不会暂停执行等待确认");
  // The Chinese text starts by naming this the incremental mode, a term the English key does not
  // contain. The mv and shared download entries use the same term, so keep the three alike.
  Zh("upload, download or copy the changed sources only", "增量模式，仅上传、下载或复制有变化的源");
  Zh("verify the size after the objects are uploaded or downloaded or copied through crr",
     "上传、下载或通过crr复制对象后校验大小");
  Zh("verify the MD5 value after the objects are uploaded or downloaded or copied through crr",
     "上传、下载或通过crr复制对象后校验MD5值");
  Zh("upload, download or copy the sources without the relative parent folder/prefix",
     "上传、下载或复制时不包含源的相对父目录/前缀");
  Zh("the directory where the part records reside, used to record the progress of upload, download or copy "
     "jobs",
     "断点记录文件所在的目录，用于记录上传、下载或复制任务的进度");
  // This text and the next differ in "jobs" and "tasks". A job is rendered as the transfer of an
  // object, and a task as one part of a single object, so the first number limits objects in
  // parallel and the second limits parts within one object.
  Zh("the maximum number of concurrent upload, download or copy jobs, the default value can be set in the "
     "config file",
     "上传、下载或复制对象的最大并发任务数，默认值可在配置文件中设置");
  Zh("the maximum number of concurrent upload, download or copy tasks (a task is a sub-job), the default "
     "value can be set in the config file",
     "单个对象上传、下载或复制的最大分段并发数（每个分段为一个子任务），默认值可在配置文件中设置");
  Zh("the version ID of the object to be copied or downloaded", "待复制或下载对象的版本号");
  Zh("the part size of each upload, download or copy task, the default value can be set in the config file",
     "上传、下载或复制时每个分段的大小，默认值可在配置文件中设置");
  Zh("the threshold, if it is exceeded, the upload, download or copy job will be divided into multiple tasks "
     "by the part size, the default value can be set in the config file",
     "分段阈值，超过该值时上传、下载或复制任务将按分段大小拆分为多个分段执行，默认值可在配置文件中设置");
  Zh("the customized metadata of each object to be uploaded or copied", "待上传或复制对象的自定义元数据");
  // The translation is cut inside a value: "full-" and "control" join without a space to
  // bucket-owner-full-control. A space at the cut would show users a value that differs from the
  // one in the key.
  Zh("the ACL of each object to be uploaded or copied, possible values are "
     "[private|public-read|public-read-write|bucket-owner-full-control]",
     "待上传或复制对象的访问策略，支持的值：[private|public-read|public-read-write|bucket-owner-full-"
     "control]");
  Zh("the storage class of each object to be uploaded or copied, possible values are [standard|warm|cold]",
     "待上传或复制对象的存储类型，支持的值：[standard|warm|cold]");
  Zh("the objects whose names match this pattern will be included", "包含名称匹配该模式的对象");
  Zh("the objects whose names match this pattern will be excluded", "排除名称匹配该模式的对象");
  // The key has to keep the words "will task effect on folders" letter for letter as long as the
  // help text has them; a change on one side alone brings back the English text.
  Zh("the including pattern, the excluding pattern and the time range pattern will task effect on folders",
     "包含模式、排除模式和时间段模式对文件夹同样生效");
  Zh("the output dir, used to record the upload, download or copy results",
     "结果清单文件的输出目录，用于记录上传、下载或复制的结果");
  Zh("upload the actual path of the symbolic-link file/folder", "上传符号链接文件/文件夹所指向的实际路径");
  Zh("the archive dir, used to archive the successful uploaded file(s)", "归档目录，用于归档上传成功的文件");
  // This range is about the last access time, while the range described further down is about the
  // last modified time. The translations name the respective time, and the option name -timeRange
  // stays as typed.
  Zh("the files whose latest access time falls into the time range (-timeRange option) will be uploaded",
     "上传最近访问时间在时间段（-timeRange选项）内的文件");
  Zh("the folder will not be uploaded as a object", "文件夹不作为对象上传");
  Zh("the time range for last modified time, between which the objects will be uploaded, downloaded or "
     "copied",
     "最后修改时间的时间段，上传、下载或复制最后修改时间在该时间段内的对象");
  Zh("the temp file dir, used to save temporary files during the objects are downloading",
     "临时文件目录，用于保存下载对象过程中产生的临时文件");
  // The three pieces join to "... a list of file names separated by commas.2 indicates ...". The
  // space after "names" comes from the end of the first line's literal, and there is none between
  // "commas." and "2"; both details are part of the key.
  Zh("multi-source upload mode. Possible values are [1|2]. 1 indicates the source URL is a list of file "
     "names "
     "separated by commas.2 indicates the source URL is a list file",
     "多文件上传模式，支持的值：[1|2]。1表示源路径为以逗号分隔的文件名列表；2表示源路径为列表文件");
  Zh("copy the source object(s) through the client-side cross region replication mode",
     "以客户端跨区域复制（crr）模式复制源对象");
  Zh("delete the failure result files after the task is resumed", "任务恢复后删除失败结果清单文件");
}

void MessageBuilderCn::setMvStrings() const {
  Zh("move objects", "移动对象");
  Zh("batch move objects by prefix", "按对象名前缀批量移动对象");
  Zh("force mode, the progress will not be suspended while objects are to be moved",
     "强制模式，移动对象时不会暂停执行等待确认");
  Zh("move the changed sources only", "增量模式，仅移动有变化的源");
  Zh("move the sources without the relative parent prefix", "移动时不包含源的相对父前缀");
  Zh("the directory where the part records reside, used to record the progress of movement jobs",
     "断点记录文件所在的目录，用于记录移动任务的进度");
  // Unlike the matching texts of the other commands, this key says "movement jobs" without
  // "concurrent", and the translation follows it.
  Zh("the maximum number of movement jobs, the default value can be set in the config file",
     "移动对象的最大任务数，默认值可在配置文件中设置");
  Zh("the maximum number of concurrent movement tasks (a task is a sub-job), the default value can be set in "
     "the config file",
     "单个对象移动的最大分段并发数（每个分段为一个子任务），默认值可在配置文件中设置");
  Zh("the version ID of the object to be moved", "待移动对象的版本号");
  Zh("the part size of each movement task, the default value can be set in the config file",
     "移动时每个分段的大小，默认值可在配置文件中设置");
  Zh("the threshold, if it is exceeded, the movement job will be divided into multiple tasks by the part "
     "size, the default value can be set in the config file",
     "分段阈值，超过该值时移动任务将按分段大小拆分为多个分段执行，默认值可在配置文件中设置");
  Zh("the customized metadata of each object to be moved", "待移动对象的自定义元数据");
  Zh("the ACL of each object to be moved, possible values are "
     "[private|public-read|public-read-write|bucket-owner-full-control]",
     "待移动对象的访问策略，支持的值：[private|public-read|public-read-write|bucket-owner-full-control]");
  Zh("the storage class of each object to be moved, possible values are [standard|warm|cold]",
     "待移动对象的存储类型，支持的值：[standard|warm|cold]");
  Zh("the output dir, used to record the movement results", "结果清单文件的输出目录，用于记录移动对象的结果");
  Zh("the to be moved objects whose names match this pattern will be included",
     "包含名称匹配该模式的待移动对象");
  Zh("the to be moved objects whose names match this pattern will be excluded",
     "排除名称匹配该模式的待移动对象");
  // The English only speaks of a time range; the translation states that it is compared with the
  // last modified time. The text for generated download urls is expanded in the same way.
  Zh("the time range, between which the objects will be moved", "时间段，移动最后修改时间在该时间段内的对象");
}

// Only wordings that are specific to synchronization are set here. An option text that is word for
// word the same as one in setCpStrings is already covered, since the map is shared by all
// commands.
void MessageBuilderCn::setSyncStrings() const {
  Zh("synchronize objects from the source to the destination", "将对象从源端同步到目标端");
  Zh("the directory where the part records reside, used to record the synchronization progress",
     "断点记录文件所在的目录，用于记录同步任务的进度");
  Zh("the maximum number of concurrent synchronization jobs, the default value can be set in the config file",
     "同步对象的最大并发任务数，默认值可在配置文件中设置");
  Zh("the maximum number of concurrent synchronization tasks (a task is a sub-job), the default value can be "
     "set in the config file",
     "单个对象同步的最大分段并发数（每个分段为一个子任务），默认值可在配置文件中设置");
  Zh("the part size of each synchronization task, the default value can be set in the config file",
     "同步时每个分段的大小，默认值可在配置文件中设置");
  Zh("the threshold, if it is exceeded, the synchronization job will be divided into multiple tasks by the "
     "part size, the default value can be set in the config file",
     "分段阈值，超过该值时同步任务将按分段大小拆分为多个分段执行，默认值可在配置文件中设置");
  Zh("the output dir, used to record the synchronization results",
     "结果清单文件的输出目录，用于记录同步的结果");
}

void MessageBuilderCn::setVersionStrings() const {
  Zh("show version", "显示版本信息");
  Zh("show the version of this tool", "显示本工具的版本信息");
}

void MessageBuilderCn::setSignStrings() const {
  Zh("generate the download url(s) for the objects in a specified bucket", "为指定桶内的对象生成下载链接");
  Zh("batch generate the download url(s) of objects by prefix", "按对象名前缀批量生成对象的下载链接");
  // The unit and the default of 300 seconds are part of the text, so this entry has to follow if
  // the help text states another default.
  Zh("the expiration time of the generated download url(s), in seconds, the default value is 300",
     "生成的下载链接的有效期，单位：秒，默认值为300");
  Zh("the output dir, used to record the generated download urls",
     "结果清单文件的输出目录，用于记录生成的下载链接");
  Zh("the objects whose names match this pattern will be included when generating the download urls",
     "生成下载链接时，包含名称匹配该模式的对象");
  Zh("the objects whose names match this pattern will be excluded when generating the download urls",
     "生成下载链接时，排除名称匹配该模式的对象");
  Zh("the time range, between which the download url(s) of objects will be generated",
     "时间段，为最后修改时间在该时间段内的对象生成下载链接");
}

void MessageBuilderCn::setShareLsStrings() const {
  Zh("list objects using authorization code and access code", "使用授权码和提取码列举对象");
  Zh("the access code", "提取码");
  // The spelling "prefx" is part of the key and has to match the help text; the translation does
  // not depend on it.
  Zh("the prefx to list objects", "列举对象时使用的前缀");
  Zh("the bytes format in results when listing objects, possible values are [human-readable|raw]",
     "列举对象时结果中字节数的显示格式，支持的值：[human-readable|raw]");
  Zh("the marker to list objects", "列举对象的起始位置");
}

void MessageBuilderCn::setShareCpStrings() const {
  Zh("download objects using authorization code and access code", "使用授权码和提取码下载对象");
  // One argument has two meanings, a single object's key or a prefix for a batch, and the
  // translation spells out both.
  Zh("the key to download, or the prefix to batch download", "待下载对象的名称，或批量下载时的对象名前缀");
  Zh("batch downloads objects by prefix", "按对象名前缀批量下载对象");
  Zh("force mode, the progress will not be suspended while objects are to be downloaded",
     "强制模式，下载对象时不会暂停执行等待确认");
  Zh("download the changed sources only", "增量模式，仅下载有变化的源");
  Zh("verify the size after the objects are downloaded", "下载对象后校验大小");
  Zh("verify the MD5 value after the objects are downloaded", "下载对象后校验MD5值");
  Zh("download the sources without the relative parent prefix", "下载时不包含源的相对父前缀");
  Zh("the directory where the part records reside, used to record the progress of download jobs",
     "断点记录文件所在的目录，用于记录下载任务的进度");
  Zh("the maximum number of concurrent download jobs, the default value can be set in the config file",
     "下载对象的最大并发任务数，默认值可在配置文件中设置");
  Zh("the maximum number of concurrent download tasks (a task is a sub-job), the default value can be set in "
     "the config file",
     "单个对象下载的最大分段并发数（每个分段为一个子任务），默认值可在配置文件中设置");
  Zh("the part size of each download task, the default value can be set in the config file",
     "下载时每个分段的大小，默认值可在配置文件中设置");
  Zh("the threshold, if it is exceeded, the download job will be divided into multiple tasks by the part "
     "size, the default value can be set in the config file",
     "分段阈值，超过该值时下载任务将按分段大小拆分为多个分段执行，默认值可在配置文件中设置");
  Zh("the output dir, used to record the download results", "结果清单文件的输出目录，用于记录下载的结果");
}

void MessageBuilderCn::setShareCrtStrings() const {
  Zh("create authorization code for sharing", "创建用于分享的授权码");
  Zh("the validity period of authorization code, the default value is 1 day", "授权码的有效期，默认值为1天");
  Zh("the download url to which the result is generated", "生成结果所写入的下载链接");
}

void MessageBuilderCn::setHashStrings() const {
  Zh("caculate the md5 or crc64 hash code of a local file", "计算本地文件的md5或crc64校验值");
  // The translation speaks of a checksum algorithm where the key says encryption, which fits md5
  // and crc64. The key itself stays as the help text has it.
  Zh("the encryption algorithm type, possible values are [md5|crc64], the default value is md5",
     "校验算法类型，支持的值：[md5|crc64]，默认值为md5");
}

void MessageBuilderCn::setBucketPolicyStrings() const {
  Zh("get, put or delete bucket policy", "获取、设置或删除桶策略");
  // Here the values are separated by a comma and a space, not by a bar, and no space follows
  // "do,". All of this counts in the comparison.
  Zh("the operation you want to do,possible values are [get, put, delete]",
     "要执行的操作，支持的值：[get, put, delete]");
  Zh("the policy json file which you want to get or put, only support when method is get or put",
     "获取或设置的桶策略json文件，仅在操作为get或put时支持");
}

void MessageBuilderCn::setUpdateVersionStrings() const {
  Zh("check and update to latest version", "检查并更新到最新版本");
  // Lookup never matches by prefix, so this short key does not catch the longer texts that begin
  // with "force mode, the progress", and those do not stand in for it.
  Zh("force mode", "强制模式");
  // The translation calls [1,10] a range from 1 to 10, not a list of two allowed values as a
  // literal rendering of "possible values" might suggest.
  Zh("the max retry times when enter an error,default value is 3, possible values are [1,10]",
     "出错时的最大重试次数，默认值为3，取值范围为[1,10]");
}

}  // namespace command
