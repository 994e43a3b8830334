// Every command of the program, in the order of the built-in feature table:
// its key, its constructor on the older client line and on the v3 line. This
// is the one place a command is registered: the built-in feature table takes
// its keys from here and the frame its constructors, so the two cannot name
// different commands.
//
// To add a command: write its class on `DefaultCommand` (see command.h),
// declare its `initName()` constructor in its header, add one X line here,
// and include that header in init.cpp, which builds the registry from this
// list. Without the include the build stops in init.cpp with
// "'initName' was not declared in this scope".
//
// X(key, constructor on the older client line, constructor on the v3 line).
// Most commands have one constructor for both lines. Only these differ: the
// same class, built with its `newVersion` flag set by the ...New constructor
// so that it sends its requests through the v3 client:
//   ls, mb, rm, restore, abort, clear, cat, bucketpolicy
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
