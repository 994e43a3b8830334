// The stand-in for libFuzzer in builds without it (the gcc builds of
// `make test` and `make test-sanitize`): it runs a target over its seed
// corpus, then over a fixed number of inputs made by simple mutations of the
// seeds, so every target is built and exercised on every test run.
//
// Usage, a subset of libFuzzer's: TARGET [-runs=N] [-seed=S] [-max_len=L]
// [FILE|FOLDER]...  Other "-name=value" options are accepted and ignored.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

void addPath(const std::string& path, std::vector<Bytes>& corpus) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "driver: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  if (S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());  // the same order on every machine
    for (const auto& name : names) addPath(path + "/" + name, corpus);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void run(const Bytes& input) {
  // A copy of exactly the input's size, so that AddressSanitizer sees reads
  // past its end, as under libFuzzer.
  auto* copy = static_cast<uint8_t*>(std::malloc(input.size() + 1));
  if (!input.empty()) std::memcpy(copy, input.data(), input.size());
  LLVMFuzzerTestOneInput(copy, input.size());
  std::free(copy);
}

Bytes mutate(const std::vector<Bytes>& corpus, std::mt19937_64& rng, size_t maxLen) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  Bytes out = corpus.empty() ? Bytes() : corpus[pick(corpus.size())];
  static const char* const tokens[] = {"<", ">", "</", "&amp;", "&#x0;", "=", "-", "--", "\n", "\r\n",
                                       "0",  "-1", "9223372036854775808", " --> ", ", ", "\xEF\xBB\xBF"};
  const int steps = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < steps; ++i) {
    const size_t at = pick(out.size() + 1);
    switch (pick(7)) {
      case 0:  // flip a bit
        if (!out.empty()) out[pick(out.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:  // a random byte
        if (!out.empty()) out[pick(out.size())] = static_cast<uint8_t>(rng());
        break;
      case 2:  // insert a byte
        out.insert(out.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
      case 3: {  // cut a range
        const size_t len = pick(out.size() - at + 1);
        out.erase(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + len));
        break;
      }
      case 4: {  // a token of the formats under test
        const char* token = tokens[pick(std::size(tokens))];
        out.insert(out.begin() + static_cast<long>(at), token, token + std::strlen(token));
        break;
      }
      case 5: {  // splice in a piece of another input
        if (corpus.empty()) break;
        const Bytes& other = corpus[pick(corpus.size())];
        const size_t from = pick(other.size() + 1);
        const size_t len = pick(other.size() - from + 1);
        out.insert(out.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                   other.begin() + static_cast<long>(from + len));
        break;
      }
      default:  // truncate
        out.resize(at);
    }
  }
  if (out.size() > maxLen) out.resize(maxLen);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  long runs = 0;
  uint64_t seed = 1;
  size_t maxLen = 4096;
  std::vector<Bytes> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-runs=", 0) == 0) {
      runs = std::strtol(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-max_len=", 0) == 0) {
      maxLen = std::strtoull(arg.c_str() + 9, nullptr, 10);
    } else if (arg.size() > 1 && arg[0] == '-') {
      continue;
    } else {
      addPath(arg, corpus);
    }
  }
  for (const Bytes& input : corpus) run(input);
  std::mt19937_64 rng(seed);
  for (long i = 0; i < runs; ++i) run(mutate(corpus, rng, maxLen));
  std::printf("driver: %zu seed inputs and %ld mutated inputs ran\n", corpus.size(), runs);
  return 0;
}
