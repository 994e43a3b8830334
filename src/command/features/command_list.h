// Every command of the program, in the order of the built-in feature table:
// its key, its constructor on the older client line and on the v3 line. This
// is the one place a command is registered: the built-in feature table takes
// its keys from here and the frame its constructors, so the two cannot name
// different commands.
//
// X(key, older constructor, v3 constructor); the names of the constructors
// are read only where X uses them.
#pragma once

#define ZEK_COMMANDS(X)                                                  \
  X("version", initVersion, initVersion)                                 \
  X("help", initHelp, initHelp)                                          \
  X("config", initConfig, initConfig)                                    \
  X("ls", initLs, initLsNew)                                             \
  X("mb", initMb, initMbNew)                                             \
  X("rm", initRm, initRmNew)                                             \
  X("stat", initStat, initStat)                                          \
  X("cp", initCp, initCp)                                                \
  X("sync", initSync, initSync)                                          \
  X("restore", initRestore, initRestoreNew)                              \
  X("abort", initAbort, initAbortNew)                                    \
  X("clear", initClear, initClearNew)                                    \
  X("chattri", initChattri, initChattri)                                 \
  X("archive", initArchive, initArchive)                                 \
  X("mkdir", initMkdir, initMkdir)                                       \
  X("sign", initSign, initSign)                                          \
  X("mv", initMv, initMv)                                                \
  X("cat", initCat, initCatNew)                                          \
  X("hash", initHash, initHash)                                          \
  X("download", initDirectDownload, initDirectDownload)                  \
  X("bucketpolicy", initBucketPolicyCommand, initBucketPolicyCommandNew) \
  X("update", initUpdateCommand, initUpdateCommand)                      \
  X("create-share", initShareCrt, initShareCrt)                          \
  X("share-ls", initShareLs, initShareLs)                                \
  X("share-cp", initShareCp, initShareCp)
