/*
 * Binds command-line flags to fields of the caller's own objects. Each function here passes the
 * flag set a flag name and a field's address, so the objects must outlive the parsing that fills
 * them. The shared options go through one switch, which picks the part that holds the field and
 * checks that the command supplied it before taking an address inside it.
 */
#include "command/options.h"

#include <cstdio>
#include <cstdlib>

#include "command/command.h"
#include "command/recursive.h"
#include "command/report.h"
#include "command/transfer_options.h"

namespace command {

namespace {

// Checks the pointer before a field address is formed from it, with one body for three unrelated
// part types. Option::Jobs with a null `rec` prints option 4, its position in the enum counted
// from 0, and aborts.
template <class Part>
Part& part(Part* p, Option option) {
  if (p == nullptr) {
    std::fprintf(stderr, "option %d names a part the command does not hold\n", static_cast<int>(option));
    std::abort();
  }
  return *p;
}

}  // namespace

void definePayer(assist::FlagSet& fs, DefaultCommand& frame, const FeatureMap& globals) {
  // A missing "payer" entry counts as on; only an entry holding false drops the flag. The end()
  // test must come first, since `it->second` is not valid there.
  if (auto it = globals.find("payer"); it == globals.end() || it->second)
    fs.String("payer", &frame.payer, "");
}

void defineVersionId(assist::FlagSet& fs, std::string& versionId) {
  fs.String("versionId", &versionId, "");
}

// Parts that no listed option needs may stay null, as a pointer is checked only when its option
// comes up.
void defineOptions(assist::FlagSet& fs, const OptionTargets& targets, std::initializer_list<Option> options) {
  for (const Option o : options) {
    // There is no default case, so compilers that check enum switches can report an enumerator
    // left without one; at run time it would define no flag.
    switch (o) {
      case Option::Out:
        fs.String("o", &part(targets.reports, o).outDir, "");
        break;
      case Option::ForceRecord:
        fs.Bool("fr", &part(targets.reports, o).forceRecord, false);
        break;
      case Option::Recursive:
        fs.Bool("r", &part(targets.rec, o).recursive, false);
        break;
      case Option::Force:
        fs.Bool("f", &part(targets.rec, o).force, false);
        break;
      case Option::Jobs:
        fs.Int("j", &part(targets.rec, o).jobs, 0);
        break;
      case Option::Include:
        fs.Slice("include", &part(targets.rec, o).includes);
        break;
      case Option::Exclude:
        fs.Slice("exclude", &part(targets.rec, o).excludes);
        break;
      case Option::TimeRange:
        fs.String("timeRange", &part(targets.rec, o).timeRange, "");
        break;
      case Option::MatchFolder:
        fs.Bool("mf", &part(targets.rec, o).matchFolder, false);
        break;
      case Option::At:
        fs.Bool("at", &part(targets.rec, o).at, false);
        break;
      case Option::DisableDirObject:
        fs.Bool("disableDirObject", &part(targets.rec, o).disableDirObject, false);
        break;
      case Option::DryRun:
        fs.Bool("dryRun", &part(targets.par, o).dryRun, false);
        break;
      case Option::VerifyLength:
        fs.Bool("vlength", &part(targets.par, o).verifyLength, false);
        break;
      case Option::VerifyMd5:
        fs.Bool("vmd5", &part(targets.par, o).verifyMd5, false);
        break;
      case Option::Update:
        fs.Bool("u", &part(targets.par, o).update, false);
        break;
      case Option::Flat:
        fs.Bool("flat", &part(targets.par, o).flat, false);
        break;
      case Option::Parallel:
        fs.Int("p", &part(targets.par, o).parallel, 0);
        break;
      case Option::Threshold:
        fs.String("threshold", &part(targets.par, o).bigfileThresholdStr, "");
        break;
      case Option::PartSize:
        // Text rather than Int, because the value may be a word such as "auto".
        fs.String("ps", &part(targets.par, o).partSizeStr, "");
        break;
      case Option::CheckpointDir:
        fs.String("cpd", &part(targets.par, o).checkpointDir, "");
        break;
      case Option::TempFileDir:
        fs.String("tempFileDir", &part(targets.par, o).tempFileDir, "");
        break;
      case Option::ArcDir:
        fs.String("arcDir", &part(targets.par, o).arcDir, "");
        break;
      case Option::Snapshot:
        fs.String("snapshot", &part(targets.par, o).snapshot, "");
        break;
    }
  }
}

}  // namespace command
