// velko_speed: the program's own fetch, unpack and status-check paths as
// single commands, for bench/compare.sh to time beside the usual tools.
//
//   velko_speed fetch URL SHA256 SIZE DEST PARTIALDIR [--ca PEM] [--digests MEMORY]
//   velko_speed unpack ARCHIVE DEST
//   velko_speed check ROOT LIST [--no-memory]
//
// LIST holds one "<sha256> <path relative to ROOT>" per line; check exits 1
// unless every file is "present". The check reads the root's digest memory
// and never writes it, like the check command.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/archive.h"
#include "download/fetcher.h"
#include "net/client.h"
#include "plan/plan.h"
#include "platform/digests.h"

namespace {

using namespace velko;

int usage() {
  std::fprintf(stderr,
               "usage: velko_speed fetch URL SHA256 SIZE DEST PARTIALDIR [--ca PEM] [--digests MEMORY]\n"
               "       velko_speed unpack ARCHIVE DEST\n"
               "       velko_speed check ROOT LIST [--no-memory]\n");
  return 2;
}

int done(const core::Error& err) {
  if (!err) return 0;
  std::fprintf(stderr, "velko_speed: %s\n", err.message().c_str());
  return 1;
}

int fetch(const std::vector<std::string>& a) {
  if (a.size() < 5) return usage();
  net::Client::Options o;
  download::Fetcher f;
  for (size_t i = 5; i + 1 < a.size(); i += 2) {
    if (a[i] == "--ca") o.CAFile = a[i + 1];
    else if (a[i] == "--digests") f.Digests = a[i + 1];
    else return usage();
  }
  f.HTTP = std::make_shared<net::Client>(o);
  f.PartialDir = a[4];
  f.Attempts = 1;
  const std::string& dest = a[3];
  const std::string id = dest.substr(dest.find_last_of('/') + 1);
  return done(f.File(core::Background(), id, a[0], a[1], std::stoll(a[2]), dest, 0644, nullptr));
}

int unpack(const std::vector<std::string>& a) {
  if (a.size() != 2) return usage();
  return done(download::Extract(a[0], a[1], int64_t{1} << 62));
}

int check(const std::vector<std::string>& a) {
  if (a.size() < 2) return usage();
  plan::Checker c{a[0], nullptr};
  if (!(a.size() == 3 && a[2] == "--no-memory")) c.Digests = platform::DigestMemoryPath(a[0]);
  std::ifstream list(a[1]);
  std::string sha, rel;
  int bad = 0;
  while (list >> sha >> rel) {
    manifest::Dependency d;
    d.ID = rel;
    d.Path = rel;
    d.Check.Type = "file_sha256";
    d.SHA256 = sha;
    auto got = c.Status(core::Background(), d);
    if (got.Status != plan::StatusPresent) {
      std::fprintf(stderr, "velko_speed: %s: %s %s\n", rel.c_str(), got.Status.c_str(), got.Note.c_str());
      ++bad;
    }
  }
  return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "fetch") return fetch(args);
  if (cmd == "unpack") return unpack(args);
  if (cmd == "check") return check(args);
  return usage();
}
