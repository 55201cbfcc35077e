// oibench: micro-benchmarks of reading, writing, deep copies and the merge,
// on datasets from the generator, each reporting bytes per second.
//
//   oibench [--scratch=DIR] [Google Benchmark options]
//
// Two shapes of data, as in the standard sets of `make bench`: "small"
// files (64 channels, about 1 MB each, 5 instruments, 50 targets) and
// "large" ones (1000 channels). The merge and the memcpy beside it report
// the per-channel bytes the merge copies, so their rates compare directly;
// the merge runs on growing numbers of files, and its complexity fit shows
// whether its time stays linear in those bytes. The files that read and
// write use go to DIR (default: $TMPDIR or /tmp).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "generator.h"
#include "filecheck.h"
#include "tolvane.h"

namespace {

struct Shape {
  const char *name;
  oigen::Params params;
  std::vector<int> mergeFiles; // the numbers of files merged
};

oigen::Params small_params() {
  oigen::Params p;
  p.tables = 2;
  p.rows = 90;
  p.channels = 64;
  p.targets = 50;
  p.targetsPerFile = 5;
  p.instruments = 5;
  p.arrays = 3;
  return p;
}

oigen::Params large_params() {
  oigen::Params p;
  p.tables = 1;
  p.rows = 200;
  p.channels = 1000;
  p.targets = 10;
  p.targetsPerFile = 5;
  p.instruments = 1;
  p.arrays = 1;
  return p;
}

// Even the fewest files merged hold more per-channel bytes (45 MiB, 63 MiB)
// than a processor's last-level cache, which would flatter memcpy; 200
// small files are the many-small set of `make bench`.
const Shape kShapes[] = {
    {"small", small_params(), {50, 100, 200}},
    {"large", large_params(), {4, 8, 16}},
};

std::string gScratch;

bool same(const oigen::Params &a, const oigen::Params &b) {
  return a.files == b.files && a.tables == b.tables && a.rows == b.rows &&
         a.channels == b.channels && a.targets == b.targets &&
         a.targetsPerFile == b.targetsPerFile &&
         a.instruments == b.instruments && a.arrays == b.arrays &&
         a.seed == b.seed;
}

// The datasets of the last set asked for. Benchmarks of one shape run one
// after another, so one set at a time avoids rebuilding them at every run
// without holding every set in memory at once.
class SetCache {
public:
  ~SetCache() { clear(); }
  const std::vector<oi_fits> &get(const oigen::Params &params) {
    if (valid_ && same(params, params_))
      return sets_;
    clear();
    sets_.resize(params.files);
    for (int i = 0; i < params.files; ++i)
      if (!oigen::build_dataset(params, i, &sets_[i])) {
        sets_.resize(i);
        clear();
        throw std::bad_alloc();
      }
    params_ = params;
    valid_ = true;
    return sets_;
  }
  void clear() {
    for (oi_fits &oi : sets_)
      free_oi_fits(&oi);
    sets_.clear();
    valid_ = false;
  }

private:
  oigen::Params params_;
  std::vector<oi_fits> sets_;
  bool valid_ = false;
};

SetCache gCache;

const oi_fits &one_dataset(const Shape &shape) {
  oigen::Params p = shape.params;
  p.files = 1;
  return gCache.get(p).front();
}

std::uint64_t size_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size)
                                      : 0;
}

void report(benchmark::State &state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
}

std::string scratch_file(const Shape &shape, const char *what) {
  return gScratch + "/oibench_" + shape.name + "_" + what + ".fits";
}

// Reading a file that was just written, so from the page cache: the figure
// is the library's and CFITSIO's own cost, not the disk's.
void BM_read_oi_fits(benchmark::State &state, const Shape &shape) {
  const std::string path = scratch_file(shape, "read");
  STATUS status = 0;
  write_oi_fits(("!" + path).c_str(), one_dataset(shape), &status);
  if (status != 0) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  for (auto _ : state) {
    oi_fits oi;
    status = 0;
    read_oi_fits(path.c_str(), &oi, &status);
    state.PauseTiming();
    free_oi_fits(&oi);
    state.ResumeTiming();
    if (status != 0) {
      state.SkipWithError("read_oi_fits failed");
      break;
    }
  }
  report(state, size_of(path));
  std::remove(path.c_str());
}

// check_oi_fits over the same file as read_oi_fits/S: the target is at
// most twice the read's time.
void BM_check_oi_fits(benchmark::State &state, const Shape &shape) {
  const std::string path = scratch_file(shape, "check");
  STATUS status = 0;
  write_oi_fits(("!" + path).c_str(), one_dataset(shape), &status);
  if (status != 0) {
    state.SkipWithError("cannot write the input file");
    return;
  }
  for (auto _ : state) {
    oi_check_report found;
    status = 0;
    check_oi_fits(path.c_str(), nullptr, &found, &status);
    state.PauseTiming();
    free_oi_check_report(&found);
    state.ResumeTiming();
    if (status != 0) {
      state.SkipWithError("check_oi_fits failed");
      break;
    }
  }
  report(state, size_of(path));
  std::remove(path.c_str());
}

void BM_write_oi_fits(benchmark::State &state, const Shape &shape) {
  const std::string path = scratch_file(shape, "write");
  const std::string target = "!" + path;
  const oi_fits &oi = one_dataset(shape);
  for (auto _ : state) {
    STATUS status = 0;
    write_oi_fits(target.c_str(), oi, &status);
    if (status != 0) {
      state.SkipWithError("write_oi_fits failed");
      break;
    }
  }
  report(state, size_of(path));
  std::remove(path.c_str());
}

template <class Table>
void BM_dup(benchmark::State &state, const Shape &shape,
            Table *(*dup)(const Table *), void (*release)(Table *),
            GList *oi_fits::*list) {
  const oi_fits &oi = one_dataset(shape);
  const auto *pTable = static_cast<const Table *>((oi.*list)->data);
  for (auto _ : state) {
    Table *pCopy = dup(pTable);
    state.PauseTiming();
    if (pCopy == nullptr) {
      state.SkipWithError("out of memory");
      break;
    }
    release(pCopy);
    std::free(pCopy);
    state.ResumeTiming();
  }
  report(state, oigen::footprint(*pTable).memoryBytes);
}

// The per-channel bytes a merge of these inputs copies.
std::uint64_t channel_bytes(const std::vector<oi_fits> &inputs) {
  oigen::Footprint f;
  for (const oi_fits &oi : inputs)
    f += oigen::footprint(oi);
  return f.channelBytes;
}

// The same for `files` files of a shape, remembered once counted so that
// the memcpy benchmarks need not build the inputs again.
std::uint64_t channel_bytes(const Shape &shape, int files) {
  static std::map<std::pair<std::string, int>, std::uint64_t> counted;
  const auto key = std::make_pair(std::string(shape.name), files);
  auto found = counted.find(key);
  if (found == counted.end()) {
    oigen::Params p = shape.params;
    p.files = files;
    found = counted.emplace(key, channel_bytes(gCache.get(p))).first;
  }
  return found->second;
}

void BM_merge_oi_fits_list(benchmark::State &state, const Shape &shape) {
  oigen::Params p = shape.params;
  p.files = static_cast<int>(state.range(0));
  const std::vector<oi_fits> &inputs = gCache.get(p);
  GList *inList = nullptr;
  for (auto it = inputs.rbegin(); it != inputs.rend(); ++it)
    inList = g_list_prepend(inList, const_cast<oi_fits *>(&*it));
  for (auto _ : state) {
    oi_fits merged;
    const int result = merge_oi_fits_list(inList, &merged);
    state.PauseTiming();
    free_oi_fits(&merged);
    state.ResumeTiming();
    if (result != OI_MERGE_OK) {
      state.SkipWithError("merge_oi_fits_list failed");
      break;
    }
  }
  g_list_free(inList);
  const std::uint64_t bytes = channel_bytes(shape, p.files);
  report(state, bytes);
  state.SetComplexityN(static_cast<int64_t>(bytes));
}

// One block copied into memory that is already allocated and touched: the
// best any copy of that many bytes can do.
void BM_memcpy(benchmark::State &state, const Shape &shape) {
  const std::uint64_t bytes =
      channel_bytes(shape, static_cast<int>(state.range(0)));
  std::vector<char> src(bytes, 1), dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  report(state, bytes);
  state.SetComplexityN(static_cast<int64_t>(bytes));
}

// The same copy into a block freshly allocated and released at every
// iteration, so that the cost of faulting new pages in, which any copy
// into new memory pays, is in the figure.
void BM_memcpy_fresh(benchmark::State &state, const Shape &shape) {
  const std::uint64_t bytes =
      channel_bytes(shape, static_cast<int>(state.range(0)));
  std::vector<char> src(bytes, 1);
  for (auto _ : state) {
    char *dst = static_cast<char *>(std::malloc(bytes));
    if (dst == nullptr) {
      state.SkipWithError("out of memory");
      break;
    }
    std::memcpy(dst, src.data(), bytes);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
    std::free(dst);
  }
  report(state, bytes);
}

void register_all() {
  auto common = [](benchmark::internal::Benchmark *b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    return b;
  };
  for (const Shape &shape : kShapes) {
    const std::string s = shape.name;
    common(benchmark::RegisterBenchmark(("read_oi_fits/" + s).c_str(),
                                        BM_read_oi_fits, shape));
    common(benchmark::RegisterBenchmark(("check_oi_fits/" + s).c_str(),
                                        BM_check_oi_fits, shape));
    common(benchmark::RegisterBenchmark(("write_oi_fits/" + s).c_str(),
                                        BM_write_oi_fits, shape));
    common(benchmark::RegisterBenchmark(("dup_oi_vis/" + s).c_str(),
                                        BM_dup<oi_vis>, shape, dup_oi_vis,
                                        free_oi_vis, &oi_fits::visList));
    common(benchmark::RegisterBenchmark(("dup_oi_vis2/" + s).c_str(),
                                        BM_dup<oi_vis2>, shape, dup_oi_vis2,
                                        free_oi_vis2, &oi_fits::vis2List));
    common(benchmark::RegisterBenchmark(("dup_oi_t3/" + s).c_str(),
                                        BM_dup<oi_t3>, shape, dup_oi_t3,
                                        free_oi_t3, &oi_fits::t3List));
    auto *merge = common(benchmark::RegisterBenchmark(
        ("merge_oi_fits_list/" + s).c_str(), BM_merge_oi_fits_list, shape));
    auto *copy = common(
        benchmark::RegisterBenchmark(("memcpy/" + s).c_str(), BM_memcpy, shape));
    auto *fresh = common(benchmark::RegisterBenchmark(
        ("memcpy_fresh/" + s).c_str(), BM_memcpy_fresh, shape));
    for (int files : shape.mergeFiles) {
      merge->Arg(files);
      copy->Arg(files);
      fresh->Arg(files);
    }
    merge->ArgName("files")->Complexity(benchmark::oN);
    copy->ArgName("files")->Complexity(benchmark::oN);
    fresh->ArgName("files");
  }
}

} // namespace

int main(int argc, char **argv) {
  // Keep what an iteration frees inside the process, so that every
  // iteration after the first reuses memory already faulted in, at every
  // size alike. Left to itself, glibc returns some sizes to the kernel and
  // not others, and on a virtual machine faulting fresh pages in can cost
  // more than the merge itself: the figures would follow the allocator,
  // not the code. memcpy_fresh and `make bench` show the cost of new memory.
  mallopt(M_TRIM_THRESHOLD, -1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  const char *tmp = std::getenv("TMPDIR");
  gScratch = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // Take --scratch=DIR out before Google Benchmark sees the arguments.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--scratch=", 10) == 0)
      gScratch = argv[i] + 10;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 2;
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
