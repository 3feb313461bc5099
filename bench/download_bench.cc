// Extraction of archives with many small files, and SHA-256 throughput: the
// hasher alone, hashing a finished file by reading it back, and hashing while
// the part file is written (what the fetcher does).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "download/archive.h"
#include "download/internal.h"

namespace {

namespace fs = std::filesystem;
using velko::download::Extract;

constexpr int kFiles = 2000;
constexpr size_t kFileBytes = 4096;

// A scratch directory for the whole run, under a resolved temporary path.
const std::string& scratch() {
  // The lambda runs once per process, on first call. mkdtemp overwrites the trailing XXXXXX in
  // place, so it needs the string's writable buffer. canonical resolves any symlink in the temp
  // path.
  static const std::string dir = [] {
    std::string base = fs::canonical(fs::temp_directory_path()).string() + "/velko-bench-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    return base;
  }();
  return dir;
}

std::string fileContent(int i) {
  std::string s(kFileBytes, '\0');
  // Each index seeds its own state, so file i gets the same bytes in both archives. The state is
  // then mixed with shifts and xors, and each step maps to a letter 'a' to 'z'.
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>('a' + x % 26);
  }
  return s;
}

// The modulo spreads the files over 40 directories; for example, i = 85 gives "dir5/file85.txt".
std::string entryName(int i) { return "dir" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".txt"; }

const std::string& tarGz() {
  // The archive is built lazily, once. The benchmark calls tarGz() before its loop, so building it
  // is never timed.
  static const std::string path = [] {
    std::string p = scratch() + "/many.tar.gz";
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, p.c_str());
    for (int i = 0; i < kFiles; ++i) {
      const std::string data = fileContent(i);
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, entryName(i).c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return p;
  }();
  return path;
}

const std::string& zipFile() {
  static const std::string path = [] {
    std::string p = scratch() + "/many.zip";
    // libzip reads each buffer only at zip_close, so the contents must outlive this loop; the
    // static vector keeps them alive.
    static std::vector<std::string> contents;
    int code = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    // Every string is created before any pointer is handed to libzip, so the vector's growth
    // cannot move data that is already referenced.
    for (int i = 0; i < kFiles; ++i) contents.push_back(fileContent(i));
    for (int i = 0; i < kFiles; ++i) {
      zip_source_t* src = zip_source_buffer(za, contents[i].data(), contents[i].size(), 0);
      zip_int64_t idx = zip_file_add(za, entryName(i).c_str(), src, 0);
      // The upper 16 bits of the external attributes hold the Unix mode: a regular file with
      // permissions 0644.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       (0100644u) << 16);
    }
    zip_close(za);
    return p;
  }();
  return path;
}

void extractLoop(benchmark::State& state, const std::string& archivePath) {
  int round = 0;
  for (auto _ : state) {
    // Making and removing the destination happen with the timer paused, so only Extract is
    // measured. Each round uses a new directory.
    state.PauseTiming();
    const std::string dest = scratch() + "/out" + std::to_string(round++);
    fs::create_directory(dest);
    state.ResumeTiming();
    auto err = Extract(archivePath, dest, int64_t{1} << 30);
    state.PauseTiming();
    if (err) state.SkipWithError(err.message().c_str());
    fs::remove_all(dest);
    state.ResumeTiming();
  }
  // One item is one extracted file: 2000 per iteration, or 8,192,000 bytes at 4096 bytes each.
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<int64_t>(kFileBytes));
}

void BM_ExtractTarGz(benchmark::State& state) { extractLoop(state, tarGz()); }
BENCHMARK(BM_ExtractTarGz)->Unit(benchmark::kMillisecond);

void BM_ExtractZip(benchmark::State& state) { extractLoop(state, zipFile()); }
BENCHMARK(BM_ExtractZip)->Unit(benchmark::kMillisecond);

void BM_Sha256Update(benchmark::State& state) {
  std::vector<char> buf(1 << 20, 'x');
  velko::core::Sha256 h;
  for (auto _ : state) {
    // The same hasher absorbs 1 MiB per iteration, and its digest is taken once after the loop, so
    // finalizing is not part of the timed work.
    h.Update(buf.data(), buf.size());
  }
  benchmark::DoNotOptimize(h.HexDigest());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}
BENCHMARK(BM_Sha256Update);

constexpr size_t kChunk = 64 * 1024;

// Writes bytes to a fresh part file in network-sized chunks, optionally
// hashing them on the way.
void writePart(const std::string& path, int64_t bytes, velko::core::Sha256* hash) {
  // O_TRUNC makes every call start from an empty file, so each iteration rewrites the same path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char> chunk(kChunk, 'y');
  velko::download::Report none;
  velko::download::progressWriter w(fd, "bench", 0, bytes, &none, hash);
  // Only whole chunks are written, so the size rounds up to a multiple of 64 KiB; 256 MiB is
  // exactly 4096 chunks.
  for (int64_t done = 0; done < bytes; done += static_cast<int64_t>(chunk.size())) {
    w.Write(chunk.data(), chunk.size());
  }
  ::fsync(fd);
  ::close(fd);
}

// The download's disk side, verified by reading the finished file back.
void BM_WriteThenHashFile(benchmark::State& state) {
  // The argument is in MiB; 256 << 20 = 268,435,456 bytes.
  const int64_t bytes = state.range(0) << 20;
  const std::string path = scratch() + "/reread.part";
  for (auto _ : state) {
    writePart(path, bytes, nullptr);
    // This reads all the bytes back from the file, a second pass the next benchmark avoids.
    auto sum = velko::core::FileSHA256(path);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_WriteThenHashFile)->Arg(256)->Unit(benchmark::kMillisecond);

// The same with the digest kept while writing: each byte is handled once.
void BM_HashWhileWriting(benchmark::State& state) {
  const int64_t bytes = state.range(0) << 20;
  const std::string path = scratch() + "/oneshot.part";
  for (auto _ : state) {
    // A fresh hasher is made each iteration, so each digest covers only that run's file.
    velko::core::Sha256 h;
    writePart(path, bytes, &h);
    benchmark::DoNotOptimize(h.HexDigest());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_HashWhileWriting)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The scratch directory holds the archives, extraction outputs and part files; it is removed
  // only after every benchmark has run.
  fs::remove_all(scratch());
  return 0;
}
