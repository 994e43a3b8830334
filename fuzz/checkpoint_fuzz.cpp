// Checkpoint loading: arbitrary file content for each of the three records.
// A record that loads must encode, load and encode again to the same text,
// and the salvage of a damaged file names only our own temporary files.
#include "engine/checkpoint.h"
#include "engine/checkpoint_codec.h"
#include "fuzz_input.h"

namespace {

template <class Record>
void roundTrip(const std::string& path, const std::string& content) {
  fuzz::writeFile(path, content);
  Record record;
  const engine::CheckpointLoad load = engine::loadCheckpoint(engine::systemFiles(), path, record);
  if (load.status == engine::CheckpointLoad::Status::Unreadable) {
    const std::string& temp = load.salvage.TempFileUrl;
    if (!temp.empty() && !temp.ends_with(".zek.temp")) fuzz::fail("salvage names a foreign file");
    return;
  }
  if (load.status != engine::CheckpointLoad::Status::Loaded) return;
  const std::string text = engine::encodeCheckpoint(record);
  fuzz::writeFile(path, text);
  Record again;
  if (engine::loadCheckpoint(engine::systemFiles(), path, again).status != engine::CheckpointLoad::Status::Loaded) {
    fuzz::fail("an encoded record does not load");
  }
  if (engine::encodeCheckpoint(again) != text) fuzz::fail("a record changes through encode and load");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  const std::string content = in.rest();
  const std::string path = fuzz::scratchDir() + "/checkpoint.txt";
  switch (pick % 3) {
    case 0:
      roundTrip<engine::UploadFileCheckpoint>(path, content);
      break;
    case 1:
      roundTrip<engine::DownloadFileCheckpoint>(path, content);
      break;
    default:
      roundTrip<engine::CopyObjectCheckpoint>(path, content);
  }
  return 0;
}
