// The options that several commands take, each defined once: its name, its
// value type and default, and the field of the part it fills. A command
// lists the ones it takes and defines its own beside them:
//
//   defineOptions(*flagSet, {&reports_, &rec_, &par_},
//                 {Option::Out, Option::ForceRecord, Option::Jobs, Option::PartSize});
//
// A new option that several commands take is one enumerator here, one case
// in options.cpp and one entry in each command's list; its help texts show it
// (help_options_test fails when a help and an option set disagree). The
// values are read as given; the parts settle them (ParallelContext turns
// -p, -threshold and -ps into the engine's TransferSettings).
#pragma once

#include <initializer_list>
#include <string>

#include "assist/flagset.h"
#include "command/interface.h"

namespace command {

class DefaultCommand;
class ReportFiles;
class Recursion;
struct TransferOptionValues;

enum class Option {
  // The report files (ReportFiles).
  Out,          // -o=xxx             outDir
  ForceRecord,  // -fr                forceRecord
  // The walk over a prefix or folder (Recursion).
  Recursive,         // -r                  recursive
  Force,             // -f                  force
  Jobs,              // -j=1                jobs (0: the configured jobs)
  Include,           // -include=*.xxx      includes, repeatable
  Exclude,           // -exclude=*.xxx      excludes, repeatable
  TimeRange,         // -timeRange=t1-t2    timeRange
  MatchFolder,       // -mf                 matchFolder
  At,                // -at                 at
  DisableDirObject,  // -disableDirObject   disableDirObject
  // The transfer settings (ParallelContext, its TransferOptionValues).
  DryRun,         // -dryRun             dryRun
  VerifyLength,   // -vlength            verifyLength
  VerifyMd5,      // -vmd5               verifyMd5
  Update,         // -u                  update
  Flat,           // -flat               flat
  Parallel,       // -p=1                parallel (0: the configured parallel)
  Threshold,      // -threshold=52428800 bigfileThresholdStr (empty: configured)
  PartSize,       // -ps=auto            partSizeStr (empty: configured)
  CheckpointDir,  // -cpd=xxx            checkpointDir
  TempFileDir,    // -tempFileDir=xxx    tempFileDir
  ArcDir,         // -arcDir=xxx         arcDir
  Snapshot,       // -snapshot=xxx       snapshot
};

// The parts whose fields the options fill; a command names those it holds.
struct OptionTargets {
  ReportFiles* reports = nullptr;
  Recursion* rec = nullptr;
  // A command's ParallelContext, which holds these values.
  TransferOptionValues* par = nullptr;
};

// Defines -payer (the frame's `payer`, empty or "requester") unless the
// feature table's globals switch requester-pays off.
void definePayer(assist::FlagSet& fs, DefaultCommand& frame, const FeatureMap& globals);

// Defines -versionId, the version of the one object a command acts on (the
// source object of cp and mv).
void defineVersionId(assist::FlagSet& fs, std::string& versionId);

// Defines `options` on `fs`, each filling its field of `targets`. Naming an
// option whose part is not among the targets is a fault of the command and
// aborts the run (every command's define() runs in the suite).
void defineOptions(assist::FlagSet& fs, const OptionTargets& targets, std::initializer_list<Option> options);

}  // namespace command
